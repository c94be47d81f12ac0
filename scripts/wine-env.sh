#!/usr/bin/env bash
# The build's own Wine prefix and X display.
#   wine-env.sh init               start Xvfb and a persistent wineserver; create the prefix once
#   wine-env.sh create             create the prefix if it is missing, and leave nothing running
#                                  that was not running before
#   wine-env.sh stop [PREFIX...]   end every Wine process of the prefix (and of each PREFIX given),
#                                  and the Xvfb that init started
#   wine-env.sh env                print the variables, for eval
# Sourced (`source scripts/wine-env.sh`), it only exports the Wine variables
# below and changes nothing else in the sourcing shell: no other variable, no
# function, no shell option.
#
# Settings read: WINEPREFIX (default build/wine/prefix), ORVANI_XVFB_DISPLAY
# (default :77), DISPLAY_OVERRIDE (the display Wine uses instead of the Xvfb),
# BUILD_ROOT (default build/).

# Everything the sourcing shell receives, computed without leaving names behind.
_orvani_wine_exports() {
  local root build
  root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd) || return 1
  build=${BUILD_ROOT:-$root/build}
  export WINEPREFIX=${WINEPREFIX:-$build/wine/prefix}
  export WINEARCH=win64
  export WINEDEBUG=${WINEDEBUG:--all}
  export ORVANI_XVFB_DISPLAY=${ORVANI_XVFB_DISPLAY:-:77}
  export DISPLAY=${DISPLAY_OVERRIDE:-$ORVANI_XVFB_DISPLAY}
  export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}
}

# ORVANI_WINE_ENV_ONLY=1 marks a source from `bash -c`, where $0 is this file.
if [ "${BASH_SOURCE[0]}" != "$0" ] || [ "${ORVANI_WINE_ENV_ONLY:-}" = 1 ]; then
  _orvani_wine_exports
  unset -f _orvani_wine_exports
  return 0 2>/dev/null || exit 0
fi

set -euo pipefail
_orvani_wine_exports
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD=${BUILD_ROOT:-$ROOT/build}
DISPLAY_NUMBER=${ORVANI_XVFB_DISPLAY#:}
# The Xvfb this script started for the display, by process id.
XVFB_PID_FILE=$BUILD/wine/xvfb-$DISPLAY_NUMBER.pid

xvfb_up() { xdpyinfo -display "$ORVANI_XVFB_DISPLAY" >/dev/null 2>&1; }

# The pid recorded by init, if that process is still our Xvfb.
recorded_xvfb() {
  local pid
  [ -f "$XVFB_PID_FILE" ] || return 1
  pid=$(<"$XVFB_PID_FILE")
  [[ $pid =~ ^[0-9]+$ ]] || return 1
  [ "$(cat "/proc/$pid/comm" 2>/dev/null)" = Xvfb ] || return 1
  echo "$pid"
}

start_xvfb() {
  xvfb_up && return 0
  # A lock file left by an X server that died is Xvfb's own business: it
  # replaces a stale lock itself and refuses a display whose server is alive.
  setsid Xvfb "$ORVANI_XVFB_DISPLAY" -screen 0 1920x1080x24 -nolisten tcp \
    </dev/null >"$BUILD/wine/xvfb-$DISPLAY_NUMBER.log" 2>&1 &
  echo $! >"$XVFB_PID_FILE"
  for _ in $(seq 1 100); do
    xvfb_up && return 0
    recorded_xvfb >/dev/null || break
    sleep 0.1
  done
  echo "Xvfb did not start on $ORVANI_XVFB_DISPLAY (see $BUILD/wine/xvfb-$DISPLAY_NUMBER.log)" >&2
  return 1
}

stop_xvfb() {
  local pid
  if pid=$(recorded_xvfb); then
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do recorded_xvfb >/dev/null || break; sleep 0.1; done
  fi
  rm -f "$XVFB_PID_FILE"
}

# Made with the display up: a prefix made without one caches a small monitor.
create_prefix() {
  [ ! -f "$WINEPREFIX/system.reg" ] || return 0
  echo "== creating Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  wine wineboot -i >/dev/null 2>&1 || true
  wineserver -w || true
}

# The wineserver processes serving the prefix: a server's working directory is
# named after the prefix's device and inode.
server_pids() {
  local dir pid
  dir=$(printf 'server-%x-%x' $(stat -L -c '%d %i' "$WINEPREFIX")) || return 0
  for pid in $(pgrep -x 'wineserver(32|64)?'); do
    [[ $(readlink "/proc/$pid/cwd" 2>/dev/null) == */"$dir" ]] && echo "$pid"
  done
  return 0
}

# True when a server of the prefix stays up with no client: the last -p of
# its command line has no number.
persistent_server() {
  local pid last arg
  for pid in $(server_pids); do
    last=
    while IFS= read -r -d '' arg; do
      [[ $arg == -p* ]] && last=$arg
    done <"/proc/$pid/cmdline"
    [ "$last" = -p ] && return 0
  done
  return 1
}

# Services need a server that outlives each client process. A server that a
# plain `wine` started runs with -p0 and ends with its last client, ending the
# service manager and every service with it; so `wineserver -p` must own the
# prefix before any other Wine process starts. It returns once its socket is
# ready (the server detaches itself), and fails while another server runs:
# one that is not persistent is waited out and replaced.
start_server() {
  local attempt
  for attempt in 1 2 3; do
    wineserver -p </dev/null >/dev/null 2>&1 && return 0
    persistent_server && return 0
    echo "== the wineserver of $WINEPREFIX is not persistent; waiting for it to end" >&2
    timeout 60 wineserver -w >/dev/null 2>&1 || true
  done
  echo "no persistent wineserver could be started for $WINEPREFIX" >&2
  return 1
}

case "${1:-env}" in
  init)
    mkdir -p "$BUILD/wine"
    start_xvfb
    create_prefix
    start_server
    wine cmd /c exit 0 >/dev/null 2>&1 || true
    echo "== Wine prefix ready: $WINEPREFIX (display $DISPLAY)"
    ;;
  create)
    [ ! -f "$WINEPREFIX/system.reg" ] || exit 0
    mkdir -p "$BUILD/wine"
    had_xvfb=0
    xvfb_up && had_xvfb=1
    start_xvfb
    create_prefix  # wineserver -w there: the server of wineboot has ended
    ((had_xvfb)) || stop_xvfb
    ;;
  stop)
    shift
    for prefix in "$WINEPREFIX" "$@"; do
      [ -d "$prefix" ] || continue
      # wineserver -k ends the processes of this prefix only; -w waits
      # until its server is gone (at once when none runs).
      WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1 || true
      WINEPREFIX=$prefix timeout 60 wineserver -w >/dev/null 2>&1 || true
    done
    stop_xvfb
    ;;
  env)
    printf 'export WINEPREFIX=%q WINEARCH=win64 WINEDEBUG=%q ORVANI_XVFB_DISPLAY=%q DISPLAY=%q WINEDLLOVERRIDES=%q\n' \
      "$WINEPREFIX" "$WINEDEBUG" "$ORVANI_XVFB_DISPLAY" "$DISPLAY" "$WINEDLLOVERRIDES"
    ;;
  *)
    echo "usage: $0 init|create|stop [PREFIX...]|env" >&2
    exit 2
    ;;
esac
