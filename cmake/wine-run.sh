#!/usr/bin/env bash
# CMAKE_CROSSCOMPILING_EMULATOR: runs a cross-built test program under the
# build's Wine prefix, with no standard input and a time limit.
ORVANI_WINE_ENV_ONLY=1 source "$(dirname "${BASH_SOURCE[0]}")/../scripts/wine-env.sh"
exec timeout --kill-after=10 "${ORVANI_WINE_TIMEOUT:-600}" wine "$@" </dev/null
