#!/usr/bin/env bash
# Runs Orvani.exe of a Windows build under the build's Wine prefix on the Xvfb
# display, with the demo setting that lets the window-manager stand-in show
# the window; saves a screenshot of the window to BUILD_DIR/orvani-window.png
# (or ORVANI_SCREENSHOT) and closes the program with WM_CLOSE. The picture in
# docs/ is replaced only on purpose, by copying one over it.
#   scripts/run-desktop.sh [BUILD_DIR]     default: build/windows
# Build first: cmake --build BUILD_DIR --target desktop_all
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$(cd "${1:-$ROOT/build/windows}" && pwd)
BUNDLE=$BUILD_DIR/desktop-bundle
TESTBIN=$BUILD_DIR/desktop-testbin
SHOT=${ORVANI_SCREENSHOT:-$BUILD_DIR/orvani-window.png}
CLASS=FLUTTER_RUNNER_WIN32_WINDOW

for f in "$BUNDLE/Orvani.exe" "$TESTBIN/winctl.exe"; do
  [ -f "$f" ] || { echo "missing $f: cmake --build $BUILD_DIR --target desktop_all" >&2; exit 1; }
done

"$ROOT/scripts/wine-env.sh" init >/dev/null
eval "$("$ROOT/scripts/wine-env.sh" env)"

winctl() { wine "$TESTBIN/winctl.exe" "$@" </dev/null; }

echo "== starting Orvani.exe (ORVANI_DEMO_SHOW=1)"
(cd "$BUNDLE" && ORVANI_DEMO_SHOW=1 exec wine Orvani.exe </dev/null) &
pid=$!
trap 'kill "$pid" 2>/dev/null || true' EXIT

if ! info=$(winctl wait "$CLASS" 30000 visible); then
  echo "the window did not show" >&2
  exit 1
fi
sleep 1  # let the view paint its frame
info=$(winctl info "$CLASS")
echo "$info"

# window=x,y,width,height in screen pixels: crop the screenshot to it.
IFS=, read -r x y w h <<<"$(sed -n 's/^window=//p' <<<"$info")"
mkdir -p "$(dirname "$SHOT")"
import -display "$DISPLAY" -window root -crop "${w}x${h}+${x}+${y}" +repage "$SHOT"
echo "== screenshot: $SHOT"

winctl post "$CLASS" 0x0010 >/dev/null
set +e
wait "$pid"
code=$?
set -e
trap - EXIT
echo "== Orvani.exe exit code: $code"
exit "$code"
