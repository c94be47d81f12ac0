#!/usr/bin/env bash
# The hub under abuse from one local client: 10,000 connections that send
# nothing, 1,000 request heads sent a byte a second and a 100 MiB chunked body
# at once, while a well-behaved client keeps sending GET /ping. Prints its p50
# and p99 latency against an unloaded run, the service's peak RSS and how every
# abusive connection ended. hub_devserver runs with the service's limits.
#   bench/stress.sh PATH/TO/hub_devserver [idle_connections] [slow_heads] [body_mib]
# Takes about 100 s (the idle connections' timeout is 60 s). Run it in a
# private network namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/stress.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/stress.sh PATH/TO/hub_devserver [idle_connections] [slow_heads] [body_mib]}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PORT=${BENCH_HUB_PORT:-48890}
command -v python3 >/dev/null || { echo "missing: python3" >&2; exit 1; }
[ -x "$SERVER" ] || { echo "not executable: $SERVER" >&2; exit 1; }
ulimit -n 20000

"$SERVER" --port "$PORT" >/dev/null 2>&1 &
PID=$!
trap 'kill "$PID" 2>/dev/null || true; wait 2>/dev/null || true' EXIT
for _ in $(seq 1 100); do (echo >"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.05; done
python3 "$HERE/stress_clients.py" "$PORT" "$PID" "${2:-10000}" "${3:-1000}" "${4:-100}"
