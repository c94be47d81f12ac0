#!/usr/bin/env bash
# GET /ping: hub_devserver against nginx (HTTP/1.1 and h2c), nghttpd (h2c) and
# Node.js's http and http2 servers (bench/peers/node_ping.js), all on 127.0.0.1 with
# the same number of workers, measured in one run.
#   bench/peers/ping.sh PATH/TO/hub_devserver [workers]
# HTTP/1.1: wrk -t2 -c32 -d10s; h2c: h2load -c16 -m10 -D10 (after 1 s warm-up).
# Prints requests/s, p50 and p99 latency (best round), the server's CPU time
# per request (median of the rounds) and the ratios. Builds nothing.
# BENCH_DURATION (seconds per run, default 10) and BENCH_ROUNDS (default 1):
# on a shared machine, several short alternating rounds (best of each) are
# fairer than one long run per server. Run it in a private network namespace
# on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/peers/ping.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/peers/ping.sh PATH/TO/hub_devserver [workers]}
WORKERS=${2:-$(nproc)}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DURATION=${BENCH_DURATION:-10}
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGINX_HTTP1_PORT=$((HUB_PORT + 1))
NGINX_H2C_PORT=$((HUB_PORT + 2))
NGHTTPD_PORT=$((HUB_PORT + 3))
NODE_HTTP1_PORT=$((HUB_PORT + 4))
NODE_H2C_PORT=$((HUB_PORT + 5))

source "$HERE/../common.sh"
require_tools nginx nghttpd wrk h2load curl node
require_server "$SERVER"
bench_dir ping

# Our server; its reply is the digest built into it: 64 bytes.
"$SERVER" --port "$HUB_PORT" --threads "$WORKERS" >"$DIR/hub.log" 2>&1 &
PIDS+=($!)
declare -A PID_OF
PID_OF[$HUB_PORT]=$!
wait_for_port "$HUB_PORT"
BODY=$(hub_ping_body "$HUB_PORT")
peer_files "$HERE/nginx.conf.in" "$WORKERS"
nginx -p "$DIR" -c "$DIR/nginx.conf" >"$DIR/nginx.log" 2>&1 &
PIDS+=($!)
PID_OF[$NGINX_HTTP1_PORT]=$!
PID_OF[$NGINX_H2C_PORT]=$!
nghttpd --no-tls -n "$WORKERS" -d "$DIR/www" "$NGHTTPD_PORT" >"$DIR/nghttpd.log" 2>&1 &
PIDS+=($!)
PID_OF[$NGHTTPD_PORT]=$!
node "$HERE/node_ping.js" http1 "$NODE_HTTP1_PORT" "$WORKERS" "$BODY" >"$DIR/node-http1.log" 2>&1 &
PIDS+=($!)
PID_OF[$NODE_HTTP1_PORT]=$!
node "$HERE/node_ping.js" h2c "$NODE_H2C_PORT" "$WORKERS" "$BODY" >"$DIR/node-h2c.log" 2>&1 &
PIDS+=($!)
PID_OF[$NODE_H2C_PORT]=$!
for port in "$NGINX_HTTP1_PORT" "$NGINX_H2C_PORT" "$NGHTTPD_PORT" "$NODE_HTTP1_PORT" "$NODE_H2C_PORT"; do
  wait_for_port "$port"
done

TICKS_PER_SECOND=$(getconf CLK_TCK)

# measured <runner> <port>: the runner's "<requests/s> <p50 ms> <p99 ms>" with
# the server's CPU time per request in microseconds appended. On a machine
# whose cores the load generator shares, CPU per request compares servers
# more steadily than requests/s. h2load's warm-up second is load as well.
measured() {
  local seconds=$DURATION
  [ "$1" = run_h2load ] && seconds=$((DURATION + 1))
  local before after line
  before=$(cpu_ticks "${PID_OF[$2]}")
  line=$("$1" "$2")
  after=$(cpu_ticks "${PID_OF[$2]}")
  awk -v line="$line" -v t="$((after - before))" -v hz="$TICKS_PER_SECOND" -v d="$seconds" 'BEGIN {
    split(line, f, " "); printf "%s %.2f\n", line, (f[1] > 0 ? t / hz * 1e6 / (f[1] * d) : 0) }'
}

# "<requests/s> <p50 ms> <p99 ms>"
run_wrk() {
  wrk -t2 -c32 -d"${DURATION}s" --latency "http://127.0.0.1:$1/ping" >"$DIR/wrk.out" 2>&1
  awk '
    function ms(v) { if (v ~ /us$/) return v / 1000; if (v ~ /ms$/) return v + 0; if (v ~ /s$/) return v * 1000; return v }
    /Requests\/sec:/ { rps = $2 }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    /Non-2xx/ { bad = $NF }
    END { if (bad) print "wrk: non-2xx replies: " bad > "/dev/stderr"; printf "%.0f %.3f %.3f\n", rps, p50, p99 }
  ' "$DIR/wrk.out"
}

run_h2load() {
  rm -f "$DIR/h2load.log"
  h2load -c16 -m10 -t2 --warm-up-time=1 -D "$DURATION" --log-file="$DIR/h2load.log" \
    "http://127.0.0.1:$1/ping" >"$DIR/h2load.out" 2>&1
  local rps
  rps=$(awk '/^finished in/ { for (i = 1; i <= NF; i++) if ($i ~ /req\/s/) { v = $(i - 1); gsub(",", "", v); print v } }' "$DIR/h2load.out")
  # The log has one line per request: start (us), status, duration (us).
  cut -f3 "$DIR/h2load.log" | sort -n | awk -v rps="$rps" '
    { d[NR] = $1 }
    END { printf "%.0f %.3f %.3f\n", rps, d[int(NR * 0.50)] / 1000, d[int(NR * 0.99)] / 1000 }'
}

ROUNDS=${BENCH_ROUNDS:-1}
printf 'GET /ping, %s workers each, %ss per run, best of %s alternating rounds, 64-byte body\n\n' \
  "$WORKERS" "$DURATION" "$ROUNDS"

# best <name> <runner> <port>: keeps the round with the most requests/s in $name.
declare -A BEST
# CPU: every round's CPU time per request, for the median.
declare -A CPU
best() {
  local line rps
  line=$(measured "$2" "$3")
  rps=${line%% *}
  CPU[$1]="${CPU[$1]:-} ${line##* }"
  line=${line% *}
  if [ -z "${BEST[$1]:-}" ] || [ "$rps" -gt "${BEST[$1]%% *}" ]; then BEST[$1]=$line; fi
}
for _ in $(seq 1 "$ROUNDS"); do
  best hub1 run_wrk "$HUB_PORT"
  best nginx1 run_wrk "$NGINX_HTTP1_PORT"
  best node1 run_wrk "$NODE_HTTP1_PORT"
  best hub2 run_h2load "$HUB_PORT"
  best nginx2 run_h2load "$NGINX_H2C_PORT"
  best nghttpd2 run_h2load "$NGHTTPD_PORT"
  best node2 run_h2load "$NODE_H2C_PORT"
done
row() { printf '%-10s %-10s %12s %10s %10s %14s\n' "$@"; }
row protocol server 'req/s' 'p50 ms' 'p99 ms' 'CPU us/req'
for key in hub1:HTTP/1.1:hub nginx1:HTTP/1.1:nginx node1:HTTP/1.1:node hub2:h2c:hub nginx2:h2c:nginx \
           nghttpd2:h2c:nghttpd node2:h2c:node; do
  IFS=: read -r name protocol server <<<"$key"
  read -r rps p50 p99 <<<"${BEST[$name]}"
  row "$protocol" "$server" "$rps" "$p50" "$p99" "$(median "${CPU[$name]}")"
done

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }
rps() { echo "${BEST[$1]%% *}"; }
# best_of <key>...: the key with the most requests/s
best_of() {
  local top=$1 key
  for key in "$@"; do [ "$(rps "$key")" -gt "$(rps "$top")" ] && top=$key; done
  echo "$top"
}
echo
for peer in nginx1 node1; do
  printf 'hub / %-8s HTTP/1.1 req/s: %s\n' "${peer%1}," "$(ratio "$(rps hub1)" "$(rps "$peer")")"
done
for peer in nginx2 nghttpd2 node2; do
  printf 'hub / %-8s h2c req/s:      %s\n' "${peer%2}," "$(ratio "$(rps hub2)" "$(rps "$peer")")"
done
top1=$(best_of nginx1 node1)
top2=$(best_of nginx2 nghttpd2 node2)
printf 'hub / best HTTP/1.1 peer (%s): %s\n' "${top1%1}" "$(ratio "$(rps hub1)" "$(rps "$top1")")"
printf 'hub / best h2c peer (%s):      %s\n' "${top2%2}" "$(ratio "$(rps hub2)" "$(rps "$top2")")"
cpu() { median "${CPU[$1]}"; }
# A peer using more CPU per request than the hub gives a ratio above 1.
printf 'best HTTP/1.1 peer / hub, CPU per request: %s\n' "$(ratio "$(cpu "$top1")" "$(cpu hub1)")"
printf 'best h2c peer / hub, CPU per request:      %s\n' "$(ratio "$(cpu "$top2")" "$(cpu hub2)")"
