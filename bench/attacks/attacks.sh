#!/usr/bin/env bash
# The hub against nginx under hostile local clients, one attack at a time, in
# one run: a chunk extension that never ends, trailer lines that never end,
# HTTP/2 request bodies that never end (8 connections x 100 streams of just
# under 1 MiB), 300 request bodies trickled a byte at a time, a burst of
# 3,000 complete HTTP/2 POST /start streams whose connections close at once,
# HTTP/2 sessions the server must end at once (over and over for 30 s, beside
# h2load), 256 clients that ask for GET /logs of a ~500 KB log and never read
# (HTTP/2 and HTTP/1.1; then HTTP/2 ones that reset their streams, in waves),
# header blocks of 180 KB over HEADERS and CONTINUATION frames (8 and 48
# connections), floods of WINDOW_UPDATE, empty DATA and unknown frames (1 and 2
# connections, 10 s), and (the hub alone: nginx has no such route) 200 POST
# /start of a program that leaves a child holding its standard error.
# For each attack and server: RSS, threads and descriptors before, at peak and
# after; a well-behaved client's GET /ping p50 and p99 under attack against an
# unloaded run, and a new client's GET /ping time; how the attack's connections
# ended, and what each attack adds of its own (the body bytes flow control let
# in, the server's CPU seconds per second under a flood, the sockets
# established over time, the programs' processes). hub_devserver runs with the
# service's limits (256 connections); nginx (as many workers as the hub has
# threads) gets 1,024 worker_connections so that it has room for every attack,
# and serves a static ~500 KB file as /logs with send_timeout 20s.
#   bench/attacks/attacks.sh PATH/TO/hub_devserver [attack-or-group,...]
# Attacks: chunk-ext, trailers, h2-bodies, tricklers, h2-burst, h2-early-end,
# stalled-readers-h2, stalled-readers-h1, stalled-readers-reset,
# h2-big-heads-8, h2-big-heads-48, h2-flood-{window,data,unknown}-{1,2},
# start-child. Groups: default (the first six, h2-big-heads-48, the floods on
# 2 connections, start-child; about 9 minutes), stalled-readers (the three
# stalled-readers-*, about 5 minutes), h2-big-heads, h2-floods, all (about 16
# minutes).
# hub_devserver's folder must hold sample_program, the program its build allows.
# Run it in a private network namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/attacks/attacks.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/attacks/attacks.sh PATH/TO/hub_devserver [attack,...]}
ATTACKS=${2:-default}
WORKERS=$(nproc)
NGINX_CONNECTIONS=1024
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SAMPLE=$(dirname "$SERVER")/sample_program
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGINX_HTTP1_PORT=$((HUB_PORT + 1))
NGINX_H2C_PORT=$((HUB_PORT + 2))
SINK_PORT=$((HUB_PORT + 3))
PYTHON=/usr/bin/python3

# common.sh puts helper/tests (hubtest: the tests' clients and /proc readers)
# and bench/ on PYTHONPATH.
source "$HERE/../common.sh"
require_tools nginx curl h2load "$PYTHON"
"$PYTHON" -c 'import h2' 2>/dev/null || { echo "missing: python3-h2" >&2; exit 1; }
require_server "$SERVER"
require_server "$SAMPLE"
ATTACK_LIST=$("$PYTHON" "$HERE/attack_clients.py" --expand "$ATTACKS")
ulimit -n 8192
bench_dir attacks
# nginx's workers (user nobody) keep request bodies in files under it.
chmod 711 "$DIR"

# The file every POST /start of the burst names: 4 MiB that the hub reads and
# hashes for each one, and refuses (its digest is not the allowed one).
mkdir -p "$DIR/programs"
head -c $((4 * 1024 * 1024)) /dev/urandom >"$DIR/programs/program"
# The allowed program, which the hub starts (its digest is the one built in).
cp "$SAMPLE" "$DIR/programs/sample_program"
# nginx's /logs: about what the hub's log holds once the stalled-readers
# attacks filled it (25 lines of 20,000 bytes and 75 short ones).
mkdir -p "$DIR/www"
chmod 755 "$DIR/www"
head -c 501000 /dev/zero | tr '\0' x >"$DIR/www/logs"
chmod 644 "$DIR/www/logs"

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
  "$PYTHON" "$HERE/attack_clients.py" --start-path "$DIR/programs/program" --program "$DIR/programs/sample_program" \
    --results "$DIR/results" "$@" \
    "hub:$HUB_PORT:$HUB_PORT:$HUB_PID" "nginx:$NGINX_HTTP1_PORT:$NGINX_H2C_PORT:$NGINX_PID"
}
start_servers
clients --attacks "" --baseline \
  --notes "hub_devserver: $WORKERS threads, the service's own limits (a cap of 256 connections)." \
  --notes "nginx $(nginx -v 2>&1 | sed 's|.*/||'): $WORKERS workers, worker_connections $NGINX_CONNECTIONS each (the hub's cap is 256), bodies read in full through proxy_pass."
for attack in $ATTACK_LIST; do
  stop_servers
  start_servers
  clients --attacks "$attack"
done
stop_servers
"$PYTHON" "$HERE/attack_clients.py" --summary "$DIR/results" hub nginx
