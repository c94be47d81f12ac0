#!/usr/bin/env bash
# GET /ping: hub_devserver against nginx (HTTP/1.1 and h2c) and nghttpd (h2c),
# all on 127.0.0.1 with the same number of workers, measured in one run.
#   bench/ping.sh PATH/TO/hub_devserver [workers]
# HTTP/1.1: wrk -t2 -c32 -d10s; h2c: h2load -c16 -m10 -D10 (after 1 s warm-up).
# Prints requests/s, p50 and p99 latency and our/peer ratios. Builds nothing.
# BENCH_DURATION (seconds per run, default 10) and BENCH_ROUNDS (default 1):
# on a shared machine, several short alternating rounds (best of each) are
# fairer than one long run per server.
set -euo pipefail

SERVER=${1:?usage: bench/ping.sh PATH/TO/hub_devserver [workers]}
WORKERS=${2:-$(nproc)}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
DURATION=${BENCH_DURATION:-10}
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGINX_HTTP1_PORT=$((HUB_PORT + 1))
NGINX_H2C_PORT=$((HUB_PORT + 2))
NGHTTPD_PORT=$((HUB_PORT + 3))

for tool in nginx nghttpd wrk h2load curl; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
done
[ -x "$SERVER" ] || { echo "not executable: $SERVER" >&2; exit 1; }

DIR=$(mktemp -d /tmp/bench-ping.XXXXXX)
PIDS=()
cleanup() {
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}
trap cleanup EXIT

wait_for_port() {
  for _ in $(seq 1 100); do
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; exit 1
}

# Our server; its reply is the digest built into it: 64 bytes.
"$SERVER" --port "$HUB_PORT" --threads "$WORKERS" >"$DIR/hub.log" 2>&1 &
PIDS+=($!)
wait_for_port "$HUB_PORT"
BODY=$(curl -sf "http://127.0.0.1:$HUB_PORT/ping")
[ "${#BODY}" = 64 ] || { echo "unexpected /ping reply: $BODY" >&2; exit 1; }

mkdir -p "$DIR/www"
printf '%s' "$BODY" >"$DIR/www/ping"
sed -e "s|@WORKERS@|$WORKERS|" -e "s|@DIR@|$DIR|g" -e "s|@HTTP1_PORT@|$NGINX_HTTP1_PORT|" \
    -e "s|@H2C_PORT@|$NGINX_H2C_PORT|" -e "s|@BODY@|$BODY|g" "$HERE/nginx.conf.in" >"$DIR/nginx.conf"
nginx -p "$DIR" -c "$DIR/nginx.conf" >"$DIR/nginx.log" 2>&1 &
PIDS+=($!)
nghttpd --no-tls -n "$WORKERS" -d "$DIR/www" "$NGHTTPD_PORT" >"$DIR/nghttpd.log" 2>&1 &
PIDS+=($!)
wait_for_port "$NGINX_HTTP1_PORT"
wait_for_port "$NGINX_H2C_PORT"
wait_for_port "$NGHTTPD_PORT"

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
best() {
  local line rps
  line=$("$2" "$3")
  rps=${line%% *}
  if [ -z "${BEST[$1]:-}" ] || [ "$rps" -gt "${BEST[$1]%% *}" ]; then BEST[$1]=$line; fi
}
for _ in $(seq 1 "$ROUNDS"); do
  best hub1 run_wrk "$HUB_PORT"
  best nginx1 run_wrk "$NGINX_HTTP1_PORT"
  best hub2 run_h2load "$HUB_PORT"
  best nginx2 run_h2load "$NGINX_H2C_PORT"
  best nghttpd2 run_h2load "$NGHTTPD_PORT"
done
read -r HUB1 HUB1_P50 HUB1_P99 <<<"${BEST[hub1]}"
read -r NGX1 NGX1_P50 NGX1_P99 <<<"${BEST[nginx1]}"
read -r HUB2 HUB2_P50 HUB2_P99 <<<"${BEST[hub2]}"
read -r NGX2 NGX2_P50 NGX2_P99 <<<"${BEST[nginx2]}"
read -r NGH2 NGH2_P50 NGH2_P99 <<<"${BEST[nghttpd2]}"

printf '%-10s %-10s %12s %10s %10s\n' protocol server 'req/s' 'p50 ms' 'p99 ms'
printf '%-10s %-10s %12s %10s %10s\n' HTTP/1.1 hub "$HUB1" "$HUB1_P50" "$HUB1_P99"
printf '%-10s %-10s %12s %10s %10s\n' HTTP/1.1 nginx "$NGX1" "$NGX1_P50" "$NGX1_P99"
printf '%-10s %-10s %12s %10s %10s\n' h2c hub "$HUB2" "$HUB2_P50" "$HUB2_P99"
printf '%-10s %-10s %12s %10s %10s\n' h2c nginx "$NGX2" "$NGX2_P50" "$NGX2_P99"
printf '%-10s %-10s %12s %10s %10s\n' h2c nghttpd "$NGH2" "$NGH2_P50" "$NGH2_P99"

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }
best2=$NGX2; best2_name=nginx
awk -v a="$NGH2" -v b="$NGX2" 'BEGIN { exit !(a > b) }' && { best2=$NGH2; best2_name=nghttpd; }
printf '\nhub / nginx,   HTTP/1.1 req/s: %s\n' "$(ratio "$HUB1" "$NGX1")"
printf 'hub / nginx,   h2c req/s:      %s\n' "$(ratio "$HUB2" "$NGX2")"
printf 'hub / nghttpd, h2c req/s:      %s\n' "$(ratio "$HUB2" "$NGH2")"
printf 'hub / best h2c peer (%s):  %s\n' "$best2_name" "$(ratio "$HUB2" "$best2")"
