#!/usr/bin/env bash
# What one long-lived h2c connection costs the server: REQUESTS GET /ping over
# a single connection (h2load -c1 -m10), the hub against nghttpd, in one run;
# prints each server's RSS before, after and its growth per 1,000 requests.
# A server that keeps something per closed stream grows with the count; one
# that keeps a bounded record does not.
#   bench/peers/h2_long_connection.sh PATH/TO/hub_devserver [REQUESTS]
# REQUESTS defaults to 200000. Run it in a private network namespace on a
# shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/peers/h2_long_connection.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/peers/h2_long_connection.sh PATH/TO/hub_devserver [REQUESTS]}
REQUESTS=${2:-200000}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGHTTPD_PORT=$((HUB_PORT + 3))

source "$HERE/../common.sh"
require_tools nghttpd h2load curl
require_server "$SERVER"
bench_dir h2-long-connection

rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

"$SERVER" --port "$HUB_PORT" --threads 2 >"$DIR/hub.log" 2>&1 &
HUB_PID=$!
PIDS+=("$HUB_PID")
wait_for_port "$HUB_PORT"
mkdir -p "$DIR/www"
curl -sf "http://127.0.0.1:$HUB_PORT/ping" >"$DIR/www/ping"
nghttpd --no-tls -n 2 -d "$DIR/www" "$NGHTTPD_PORT" >"$DIR/nghttpd.log" 2>&1 &
NGHTTPD_PID=$!
PIDS+=("$NGHTTPD_PID")
wait_for_port "$NGHTTPD_PORT"

printf 'GET /ping, %d requests over one h2c connection (h2load -c1 -m10), 2 workers each\n\n' "$REQUESTS"
printf '%-10s %12s %12s %16s %s\n' server "RSS before" "RSS after" "KiB / 1,000 req" "requests"
for row in "hub $HUB_PID $HUB_PORT" "nghttpd $NGHTTPD_PID $NGHTTPD_PORT"; do
  read -r name pid port <<<"$row"
  before=$(rss_kib "$pid")
  done_line=$(h2load -n "$REQUESTS" -c 1 -m 10 "http://127.0.0.1:$port/ping" | grep '^requests:')
  after=$(rss_kib "$pid")
  growth=$(awk -v a="$after" -v b="$before" -v n="$REQUESTS" 'BEGIN { printf "%.2f", (a - b) * 1000 / n }')
  printf '%-10s %9d KiB %9d KiB %16s %s\n' "$name" "$before" "$after" "$growth" \
    "$(echo "$done_line" | awk '{print $8}') succeeded"
done
