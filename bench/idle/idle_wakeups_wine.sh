#!/usr/bin/env bash
# What the service costs at idle under Wine (idle_wakeups_wine.py): helper.exe
# of a Windows build under Wine's service manager, beside a minimal service
# that only waits in a blocking accept, in one run.
#   bench/idle/idle_wakeups_wine.sh BUILD_DIR [OTHER_HELPER_EXE]
# BUILD_DIR is a Windows build (build/windows). The service binds
# 127.0.0.1:47890, which the whole machine shares: the run holds
# /tmp/orvani-port-47890.lock throughout (do not take it around this script).
# Prefix and display: those of scripts/wine-env.sh (WINEPREFIX,
# ORVANI_XVFB_DISPLAY). IDLE_SECONDS, IDLE_CONNECTIONS, IDLE_PROBE_PORT: see
# idle_wakeups_wine.py. Prints figures, never fails on them.
set -euo pipefail

BUILD=${1:?usage: bench/idle/idle_wakeups_wine.sh BUILD_DIR [OTHER_HELPER_EXE]}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$HERE/../common.sh"
require_tools flock x86_64-w64-mingw32-g++-posix wine
require_python
[ -f "$BUILD/bin/helper.exe" ] || { echo "no helper.exe in $BUILD/bin: give a Windows build" >&2; exit 1; }
exec flock /tmp/orvani-port-47890.lock "$PYTHON" "$HERE/idle_wakeups_wine.py" "$@"
