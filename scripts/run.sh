#!/usr/bin/env bash
# Runs the built system under Wine: helper.exe as the service
# "OrvaniHelperService" (registered with sc create, started with sc start) and
# Orvani.exe under Xvfb. Expects `cmake --build --preset windows` to have run.
set -euo pipefail
cd "$(dirname "$0")/.."
BIN=$PWD/build/windows/bin
SERVICE=OrvaniHelperService
URL=http://127.0.0.1:47890
eval "$(scripts/wine-env.sh env)"
scripts/wine-env.sh init

step() { printf '\n== %s\n' "$*"; }

step "registering $SERVICE"
wine sc stop "$SERVICE" >/dev/null 2>&1 || true
for _ in $(seq 1 50); do curl -s -o /dev/null "$URL/ping" || break; sleep 0.2; done
wine sc delete "$SERVICE" >/dev/null 2>&1 || true
# Quoted, as an installation registers it: unquoted, a path with a blank
# would let a program at the first blank run as the service.
wine sc create "$SERVICE" binPath= "\"$(winepath -w "$BIN/helper.exe")\""
step "starting $SERVICE"
wine sc start "$SERVICE" || true
for _ in $(seq 1 100); do curl -s -o /dev/null "$URL/ping" && break; sleep 0.2; done

step "GET /ping (the SHA-256 of the one program the service may start)"
curl -sS -i "$URL/ping"; echo
sample=$(winepath -w "$BIN/sample_program.exe")
step "POST /start with the allowed program and one argument"
curl -sS -i -H 'Content-Type: application/json' \
  --data "$(printf '{"path": "%s", "arg": "hello from make run"}' "${sample//\\/\\\\}")" "$URL/start"; echo
sleep 1
step "GET /logs (what the program wrote to its standard error)"
curl -sS "$URL/logs"
step "POST /stop"
curl -sS -i -X POST "$URL/stop"; echo

if [ -x scripts/run-desktop.sh ] && [ -f build/windows/desktop-bundle/Orvani.exe ]; then
  step "starting Orvani.exe under Xvfb (display $DISPLAY)"
  scripts/run-desktop.sh
fi

cat <<MSG

Left running: the service $SERVICE (helper.exe) on $URL, the Wine prefix's
server and services ($WINEPREFIX), and Xvfb on display $ORVANI_XVFB_DISPLAY.
Stop the service:     WINEPREFIX=$WINEPREFIX wine sc stop $SERVICE
End Wine and Xvfb:    scripts/wine-env.sh stop
(make test stops the service itself before its tests need the port, and ends the rest when done.)
MSG
