#!/usr/bin/env bash
# What idle servers cost: wakeups (voluntary context switches of all their
# threads and processes) and CPU time over a fixed window, with nothing
# connected and with idle keep-alive connections, for hub_devserver against
# nginx and nghttpd, measured in one run (idle_wakeups.py).
#   bench/idle/idle_wakeups.sh PATH/TO/hub_devserver [PATH/TO/other/hub_devserver]
# A second hub_devserver (an earlier build, say) is measured beside the first.
# IDLE_SECONDS (window, default 10), IDLE_CONNECTIONS (default 100),
# IDLE_WORKERS (every server's workers, default 2). The hub holds HTTP/1.1
# and h2c connections in turn, nginx HTTP/1.1 and h2c, nghttpd h2c. Prints
# figures, never fails on them. Builds nothing. Run it in a private network
# namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/idle/idle_wakeups.sh build/native/bin/hub_devserver'
# Under Wine: bench/idle/idle_wakeups_wine.sh.
set -euo pipefail

SERVER=${1:?usage: bench/idle/idle_wakeups.sh PATH/TO/hub_devserver [PATH/TO/other/hub_devserver]}
OTHER=${2:-}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SECONDS_EACH=${IDLE_SECONDS:-10}
CONNECTIONS=${IDLE_CONNECTIONS:-100}
WORKERS=${IDLE_WORKERS:-2}
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGINX_HTTP1_PORT=$((HUB_PORT + 1))
NGINX_H2C_PORT=$((HUB_PORT + 2))
NGHTTPD_PORT=$((HUB_PORT + 3))
OTHER_PORT=$((HUB_PORT + 4))

source "$HERE/../common.sh"
source "$HERE/idle_peers.sh"
require_tools nginx nghttpd curl
require_python
require_server "$SERVER"
[ -z "$OTHER" ] || require_server "$OTHER"
bench_dir idle-wakeups

"$SERVER" --port "$HUB_PORT" --threads "$WORKERS" >"$DIR/hub.log" 2>&1 &
PIDS+=($!)
HUB_PID=$!
wait_for_port "$HUB_PORT"
BODY=$(hub_ping_body "$HUB_PORT")
if [ -n "$OTHER" ]; then
  "$OTHER" --port "$OTHER_PORT" --threads "$WORKERS" >"$DIR/other.log" 2>&1 &
  PIDS+=($!)
  OTHER_PID=$!
  wait_for_port "$OTHER_PORT"
fi

start_idle_peers

printf 'hub_devserver, nginx and nghttpd with %s workers each; %s idle connections\n' "$WORKERS" "$CONNECTIONS"
servers=("hub-http1:http1:$HUB_PORT:$HUB_PID" "hub-h2c:h2c:$HUB_PORT:$HUB_PID")
[ -z "$OTHER" ] || servers+=("other-hub-http1:http1:$OTHER_PORT:$OTHER_PID" "other-hub-h2c:h2c:$OTHER_PORT:$OTHER_PID")
servers+=("nginx-http1:http1:$NGINX_HTTP1_PORT:$NGINX_PID" "nginx-h2c:h2c:$NGINX_H2C_PORT:$NGINX_PID"
          "nghttpd-h2c:h2c:$NGHTTPD_PORT:$NGHTTPD_PID")
"$PYTHON" "$HERE/idle_wakeups.py" "$SECONDS_EACH" "$CONNECTIONS" "${servers[@]}"
[ -z "$OTHER" ] || printf '\nother-hub: %s\n' "$OTHER"
