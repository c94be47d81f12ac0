#!/usr/bin/env bash
# The hub under abuse from one local client: 10,000 connections that send
# nothing, 1,000 request heads sent a byte a second and a 100 MiB chunked body
# at once, while a well-behaved client keeps sending GET /ping. Prints its p50
# and p99 latency against an unloaded run, the service's peak RSS and how every
# abusive connection ended. hub_devserver runs with the service's limits; no
# peer (bench/attacks/attacks.sh puts the hub beside nginx).
#   bench/attacks/abuse.sh PATH/TO/hub_devserver [idle_connections] [slow_heads] [body_mib]
# Takes about 35 s: the silent connections fill the connection cap, and the
# hub closes them early to make room; with fewer (say 300) they wait for the
# idle timeout of 60 s, and a run takes about 65 s. Run it in a
# private network namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/attacks/abuse.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/attacks/abuse.sh PATH/TO/hub_devserver [idle_connections] [slow_heads] [body_mib]}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
PORT=${BENCH_HUB_PORT:-48890}
source "$HERE/../common.sh"
require_python
require_server "$SERVER"
ulimit -n 20000
bench_dir abuse

"$SERVER" --port "$PORT" >/dev/null 2>&1 &
PIDS+=($!)
PID=$!
wait_for_port "$PORT"
"$PYTHON" "$HERE/abuse_clients.py" "$PORT" "$PID" "${2:-10000}" "${3:-1000}" "${4:-100}"
