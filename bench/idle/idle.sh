#!/usr/bin/env bash
# Idle keep-alive connections: the memory each costs a server, hub_devserver
# against nginx (HTTP/1.1 and h2c) and nghttpd (h2c), measured in one run.
#   bench/idle/idle.sh PATH/TO/hub_devserver [connections] [workers]
# Each server gets N connections (default 4000), one GET /ping on each, held
# open, then closed; twice. Prints the RSS of all the server's processes
# before, while held and after each close, the bytes per held connection and
# the hub's ratios to its peers. The hub runs with its connection cap raised
# above N, otherwise with the service's limits. Builds nothing.
# Run it in a private network namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/idle/idle.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/idle/idle.sh PATH/TO/hub_devserver [connections] [workers]}
CONNECTIONS=${2:-4000}
WORKERS=${3:-$(nproc)}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGINX_HTTP1_PORT=$((HUB_PORT + 1))
NGINX_H2C_PORT=$((HUB_PORT + 2))
NGHTTPD_PORT=$((HUB_PORT + 3))

source "$HERE/../common.sh"
source "$HERE/idle_peers.sh"
require_tools nginx nghttpd curl
require_python
require_server "$SERVER"
# Every server and the client hold one descriptor per connection.
ulimit -n $((CONNECTIONS * 2 + 1000))
bench_dir idle

"$SERVER" --port "$HUB_PORT" --threads "$WORKERS" --max-connections $((CONNECTIONS + 100)) >"$DIR/hub.log" 2>&1 &
PIDS+=($!)
HUB_PID=$!
wait_for_port "$HUB_PORT"
BODY=$(hub_ping_body "$HUB_PORT")

start_idle_peers

printf 'hub_devserver, nginx and nghttpd with %s workers each\n' "$WORKERS"
# nginx's two servers share its processes: measured one after the other.
"$PYTHON" "$HERE/idle_clients.py" "$CONNECTIONS" \
  "hub-http1:http1:$HUB_PORT:$HUB_PID" "nginx-http1:http1:$NGINX_HTTP1_PORT:$NGINX_PID" \
  "hub-h2c:h2c:$HUB_PORT:$HUB_PID" "nghttpd-h2c:h2c:$NGHTTPD_PORT:$NGHTTPD_PID" \
  "nginx-h2c:h2c:$NGINX_H2C_PORT:$NGINX_PID"
