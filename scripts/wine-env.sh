#!/usr/bin/env bash
# The build's own Wine prefix and X display.
#   wine-env.sh init   start Xvfb and a persistent wineserver; create the prefix once
#   wine-env.sh stop   end every Wine process of the prefix and the Xvfb it started
#   wine-env.sh env    print the variables, for eval
# Other scripts source it with ORVANI_WINE_ENV_ONLY=1 to get the variables.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_ROOT:-$ROOT/build}
export WINEPREFIX=${WINEPREFIX:-$BUILD/wine/prefix}
export WINEARCH=win64
export WINEDEBUG=${WINEDEBUG:--all}
export ORVANI_XVFB_DISPLAY=${ORVANI_XVFB_DISPLAY:-:77}
export DISPLAY=${DISPLAY_OVERRIDE:-$ORVANI_XVFB_DISPLAY}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}

[ "${ORVANI_WINE_ENV_ONLY:-}" = 1 ] && return 0 2>/dev/null

xvfb_up() { xdpyinfo -display "$ORVANI_XVFB_DISPLAY" >/dev/null 2>&1; }

start_xvfb() {
  xvfb_up && return 0
  local n=${ORVANI_XVFB_DISPLAY#:}
  rm -f "/tmp/.X${n}-lock" "/tmp/.X11-unix/X${n}"
  setsid Xvfb "$ORVANI_XVFB_DISPLAY" -screen 0 1920x1080x24 -nolisten tcp </dev/null >"$BUILD/wine/xvfb.log" 2>&1 &
  for _ in $(seq 1 100); do xvfb_up && return 0; sleep 0.1; done
  echo "Xvfb did not start on $ORVANI_XVFB_DISPLAY" >&2; return 1
}

case "${1:-env}" in
  init)
    mkdir -p "$BUILD/wine"
    start_xvfb
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "== creating Wine prefix $WINEPREFIX"
      mkdir -p "$WINEPREFIX"
      wine wineboot -i >/dev/null 2>&1 || true
      wineserver -w || true
    fi
    # Services need a server that outlives each client process.
    setsid wineserver -p </dev/null >/dev/null 2>&1 &
    wine cmd /c exit 0 >/dev/null 2>&1 || true
    echo "== Wine prefix ready: $WINEPREFIX (display $DISPLAY)"
    ;;
  stop)
    wineserver -k >/dev/null 2>&1 || true
    if xvfb_up; then
      pkill -f "Xvfb $ORVANI_XVFB_DISPLAY " || true
    fi
    ;;
  env)
    printf 'export WINEPREFIX=%q WINEARCH=win64 WINEDEBUG=%q DISPLAY=%q WINEDLLOVERRIDES=%q\n' \
      "$WINEPREFIX" "$WINEDEBUG" "$DISPLAY" "$WINEDLLOVERRIDES"
    ;;
  *) echo "usage: $0 init|stop|env" >&2; exit 2 ;;
esac
