#!/usr/bin/env bash
# The hub against nginx under hostile local clients, one attack at a time, in
# one run: a chunk extension that never ends, trailer lines that never end,
# HTTP/2 request bodies that never end (8 connections x 100 streams of just
# under 1 MiB), 300 request bodies trickled a byte at a time, and a burst of
# 3,000 complete HTTP/2 POST /start streams whose connections close at once.
# For each attack and server: RSS before, at peak and after; a well-behaved
# client's GET /ping p50 and p99 under attack against an unloaded run, and a
# new client's GET /ping time; how the attack's connections ended, and the
# body bytes flow control let in. hub_devserver runs with the service's limits
# (256 connections); nginx (as many workers as the hub has threads)
# gets 1,024 worker_connections so that it has room for every attack.
#   bench/attacks.sh PATH/TO/hub_devserver [attack,...]
# Attacks: chunk-ext, trailers, h2-bodies, tricklers, h2-burst (default: all).
# Takes about 4 minutes. Run it in a private network namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/attacks.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/attacks.sh PATH/TO/hub_devserver [attack,...]}
ATTACKS=${2:-chunk-ext,trailers,h2-bodies,tricklers,h2-burst}
WORKERS=$(nproc)
NGINX_CONNECTIONS=1024
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGINX_HTTP1_PORT=$((HUB_PORT + 1))
NGINX_H2C_PORT=$((HUB_PORT + 2))
SINK_PORT=$((HUB_PORT + 3))
PYTHON=/usr/bin/python3

source "$HERE/../common.sh"
require_tools nginx curl "$PYTHON"
"$PYTHON" -c 'import h2' 2>/dev/null || { echo "missing: python3-h2" >&2; exit 1; }
require_server "$SERVER"
ulimit -n 8192
bench_dir attacks
# nginx's workers (user nobody) keep request bodies in files under it.
chmod 711 "$DIR"

# The file every POST /start of the burst names: 4 MiB that the hub reads and
# hashes for each one, and refuses (its digest is not the allowed one).
mkdir -p "$DIR/programs"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$DIR/programs/program"

# nginx answers GET /ping with the hub's reply: the 64-byte digest.
write_nginx_conf() {
  local body
  body=$(curl -sf "http://127.0.0.1:$HUB_PORT/ping")
  sed -e "s|@WORKERS@|$WORKERS|" -e "s|@DIR@|$DIR|g" -e "s|@HTTP1_PORT@|$NGINX_HTTP1_PORT|" \
      -e "s|@H2C_PORT@|$NGINX_H2C_PORT|" -e "s|@SINK_PORT@|$SINK_PORT|" -e "s|@BODY@|$body|g" \
      -e "s|@CONNECTIONS@|$NGINX_CONNECTIONS|" -e "s|@FILES@|8192|" "$HERE/nginx-attacks.conf.in" >"$DIR/nginx.conf"
}
# Every attack meets freshly started servers: what an earlier one left in a
# server's heap does not hide the next one's growth.
start_servers() {
  "$SERVER" --port "$HUB_PORT" --threads "$WORKERS" --program-folder "$DIR/programs" >>"$DIR/hub.log" 2>&1 &
  PIDS+=($!)
  HUB_PID=$!
  wait_for_port "$HUB_PORT"
  [ -f "$DIR/nginx.conf" ] || write_nginx_conf
  nginx -p "$DIR" -c "$DIR/nginx.conf" >>"$DIR/nginx.log" 2>&1 &
  PIDS+=($!)
  NGINX_PID=$!
  for port in "$NGINX_HTTP1_PORT" "$NGINX_H2C_PORT" "$SINK_PORT"; do wait_for_port "$port"; done
}
stop_servers() {
  kill "$HUB_PID" "$NGINX_PID" 2>/dev/null || true
  wait "$HUB_PID" "$NGINX_PID" 2>/dev/null || true
}

clients() {
  "$PYTHON" "$HERE/attack_clients.py" --start-path "$DIR/programs/program" --results "$DIR/results" "$@" \
    "hub:$HUB_PORT:$HUB_PORT:$HUB_PID" "nginx:$NGINX_HTTP1_PORT:$NGINX_H2C_PORT:$NGINX_PID"
}
start_servers
clients --attacks "" --baseline \
  --notes "hub_devserver: $WORKERS threads, the service's own limits (a cap of 256 connections)." \
  --notes "nginx $(nginx -v 2>&1 | sed 's|.*/||'): $WORKERS workers, worker_connections $NGINX_CONNECTIONS each (the hub's cap is 256), bodies read in full through proxy_pass."
for attack in ${ATTACKS//,/ }; do
  stop_servers
  start_servers
  clients --attacks "$attack"
done
stop_servers
"$PYTHON" "$HERE/attack_clients.py" --summary "$DIR/results" hub nginx
