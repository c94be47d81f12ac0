#!/usr/bin/env bash
# Start-to-running latency of POST /start, and the server's memory across
# start/stop cycles (start.py).
#   bench/supervisor/start.sh native BUILD_DIR [--starts N] [--cycles N]
#   bench/supervisor/start.sh wine BUILD_DIR [--starts N]
# native: the hub_devserver and sample_program of a native build, on a port
# that is free when it starts. wine: helper.exe of a Windows build under
# Wine's service manager on 127.0.0.1:47890, which the whole machine shares:
# the run holds /tmp/orvani-port-47890.lock throughout (do not take it around
# this script); prefix and display are those of scripts/wine-env.sh
# (WINEPREFIX, ORVANI_XVFB_DISPLAY). Defaults: 200 starts, 10,000 cycles.
# Prints figures, never fails on them.
set -euo pipefail

TARGET=${1:?usage: bench/supervisor/start.sh native|wine BUILD_DIR [--starts N] [--cycles N]}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/../common.sh"
require_python
case "$TARGET" in
  native) exec "$PYTHON" "$HERE/start.py" "$@" ;;
  wine) require_tools flock wine
        exec flock /tmp/orvani-port-47890.lock "$PYTHON" "$HERE/start.py" "$@" ;;
  *) echo "usage: bench/supervisor/start.sh native|wine BUILD_DIR [--starts N] [--cycles N]" >&2; exit 2 ;;
esac
