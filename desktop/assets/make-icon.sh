#!/usr/bin/env bash
# Draws the Orvani logo (a ring on a rounded blue square with an amber dot)
# and packs it as an icon of seven PNG-compressed 32-bit images.
#   make-icon.sh OUT.ico WORKDIR
# Needs ImageMagick's convert and icoutils' icotool.
set -euo pipefail
out=$1
work=$2
mkdir -p "$work"
convert -size 1024x1024 xc:none \
  -fill '#1b4f8f' -draw 'roundrectangle 32,32 991,991 200,200' \
  -fill '#2f7dd1' -draw 'roundrectangle 32,32 991,860 200,200' \
  -fill none -stroke '#ffffff' -strokewidth 120 -draw 'circle 512,512 512,240' \
  -stroke none -fill '#ffb020' -draw 'circle 745,280 745,190' \
  "PNG32:$work/base.png"
raw=()
for size in 16 24 32 48 64 128 256; do
  convert "$work/base.png" -resize "${size}x${size}" "PNG32:$work/icon-$size.png"
  raw+=("--raw=$work/icon-$size.png")
done
icotool -c -o "$out.tmp" "${raw[@]}"
mv "$out.tmp" "$out"
