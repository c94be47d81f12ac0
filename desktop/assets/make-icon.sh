#!/usr/bin/env bash
# Draws the Orvani logo (a ring on a rounded blue square with an amber dot)
# and packs it as an icon of seven PNG-compressed 32-bit images.
#   make-icon.sh [OUT.ico]     default: orvani.ico beside this script
# The build takes the committed orvani.ico; run this only to change the art,
# and commit the result. Needs ImageMagick's convert and icoutils' icotool.
set -euo pipefail
out=${1:-$(dirname "$0")/orvani.ico}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
convert -size 1024x1024 xc:none \
  -fill '#1b4f8f' -draw 'roundrectangle 32,32 991,991 200,200' \
  -fill '#2f7dd1' -draw 'roundrectangle 32,32 991,860 200,200' \
  -fill none -stroke '#ffffff' -strokewidth 120 -draw 'circle 512,512 512,240' \
  -stroke none -fill '#ffb020' -draw 'circle 745,280 745,190' \
  "PNG32:$work/base.png"
raw=()
for size in 16 24 32 48 64 128 256; do
  # -strip: no time stamps in the PNG chunks, so the same art gives the same file.
  convert "$work/base.png" -resize "${size}x${size}" -strip "PNG32:$work/icon-$size.png"
  raw+=("--raw=$work/icon-$size.png")
done
icotool -c -o "$work/out.ico" "${raw[@]}"
mv "$work/out.ico" "$out"
