#!/usr/bin/env bash
# Instructions per GET /ping, counted by callgrind: hub_devserver (one
# worker), nginx (one worker, no master process) and nghttpd (one worker),
# over HTTP/1.1 and h2c, in one run. Each server runs under callgrind; after
# a warm-up of WARM requests its counters are zeroed, N requests go over one
# connection one at a time (h2load -c1 -m1; --h1 for HTTP/1.1), and the
# counters are dumped: instructions (Ir) of all its threads divided by N.
#   bench/peers/callgrind_ping.sh PATH/TO/hub_devserver [OUT_DIR]
# Prints instructions per request and the ratios, then the hub's functions by
# inclusive cost per request (callgrind_annotate --inclusive=yes), HTTP/1.1
# and h2c. The dumps stay in OUT_DIR (default: a new folder under /tmp) for
# callgrind_annotate or kcachegrind. CALLGRIND_REQUESTS (default 20000),
# CALLGRIND_WARM (default 2000), CALLGRIND_TOP (functions shown, default 40).
# Builds nothing; never fails on figures. Run it in a private network
# namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; bench/peers/callgrind_ping.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/peers/callgrind_ping.sh PATH/TO/hub_devserver [OUT_DIR]}
OUT=${2:-$(mktemp -d /tmp/callgrind-ping.XXXXXX)}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
N=${CALLGRIND_REQUESTS:-20000}
WARM=${CALLGRIND_WARM:-2000}
TOP=${CALLGRIND_TOP:-40}
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGINX_HTTP1_PORT=$((HUB_PORT + 1))
NGINX_H2C_PORT=$((HUB_PORT + 2))
NGHTTPD_PORT=$((HUB_PORT + 3))

source "$HERE/../common.sh"
require_tools valgrind callgrind_control callgrind_annotate nginx nghttpd h2load curl
require_server "$SERVER"
bench_dir callgrind-ping
mkdir -p "$OUT"

under_callgrind() {  # NAME COMMAND...: starts COMMAND under callgrind, dumps into $OUT/NAME.*
  local name=$1
  shift
  valgrind --tool=callgrind --callgrind-out-file="$OUT/$name.%p" "$@" >"$DIR/$name.log" 2>&1 &
  PIDS+=($!)
}

under_callgrind hub "$SERVER" --port "$HUB_PORT" --threads 1
HUB_PID=$!
# Under valgrind a server takes seconds to start.
for _ in $(seq 1 600); do curl -sf "http://127.0.0.1:$HUB_PORT/ping" >/dev/null 2>&1 && break; sleep 0.1; done
BODY=$(hub_ping_body "$HUB_PORT")
# One worker, and no master process: the worker is the process callgrind runs.
peer_files "$HERE/nginx.conf.in" 1 -e "1i master_process off;"
under_callgrind nginx nginx -p "$DIR" -c "$DIR/nginx.conf"
NGINX_PID=$!
under_callgrind nghttpd nghttpd --no-tls -n 1 -d "$DIR/www" "$NGHTTPD_PORT"
NGHTTPD_PID=$!
for port in "$NGINX_HTTP1_PORT" "$NGINX_H2C_PORT" "$NGHTTPD_PORT"; do
  for _ in $(seq 1 600); do (echo >"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
done

load() {  # PORT PROTOCOL COUNT
  local h1=()
  [ "$2" = http1 ] && h1=(--h1)
  h2load "${h1[@]}" -c1 -m1 -n "$3" "http://127.0.0.1:$1/ping" >"$DIR/h2load.out" 2>&1
  awk -v n="$3" '/^requests:/ { if ($8 != n) print "h2load: not all succeeded: " $0 > "/dev/stderr" }' \
    "$DIR/h2load.out"
}

declare -A IR
# measure NAME PID PORT PROTOCOL: instructions per request, and the dump as $OUT/NAME-PROTOCOL.out
measure() {
  load "$3" "$4" "$WARM"
  callgrind_control -z "$2" >/dev/null 2>&1
  load "$3" "$4" "$N"
  callgrind_control -d "$1-$4" "$2" >/dev/null 2>&1
  local dump
  dump=$(ls -t "$OUT/$1".*.* 2>/dev/null | head -1)
  mv "$dump" "$OUT/$1-$4.out"
  IR[$1-$4]=$(awk -v n="$N" '/^(summary|totals):/ { v = $2 } END { printf "%.0f", v / n }' "$OUT/$1-$4.out")
  printf '%-14s %-6s %10s instructions per request\n' "$1" "$4" "${IR[$1-$4]}"
}

printf 'GET /ping, %s requests one at a time over one connection (after %s), one worker each, under callgrind\n\n' \
  "$N" "$WARM"
measure hub "$HUB_PID" "$HUB_PORT" http1
measure hub "$HUB_PID" "$HUB_PORT" h2c
measure nginx "$NGINX_PID" "$NGINX_HTTP1_PORT" http1
measure nginx "$NGINX_PID" "$NGINX_H2C_PORT" h2c
measure nghttpd "$NGHTTPD_PID" "$NGHTTPD_PORT" h2c
echo
for pair in "http1 nginx" "h2c nginx" "h2c nghttpd"; do
  set -- $pair
  awk -v a="${IR[hub-$1]}" -v b="${IR[$2-$1]}" -v p="$1" -v s="$2" \
    'BEGIN { printf "hub / %s (%s): %.2fx\n", s, p, a / b }'
done

for protocol in http1 h2c; do
  printf '\nhub, %s: functions by inclusive instructions per request (top %s)\n' "$protocol" "$TOP"
  callgrind_annotate --inclusive=yes "$OUT/hub-$protocol.out" 2>/dev/null |
    awk -v n="$N" -v top="$TOP" '
      /^-+$/ { rule++; next }
      rule >= 3 && NF >= 2 && $1 ~ /^[0-9,]+$/ && shown < top {
        v = $1; gsub(",", "", v); $1 = ""; sub(/^ +/, "")
        sub(/ \[[^]]*\]$/, "")
        if (length($0) > 150) $0 = substr($0, 1, 147) "..."
        printf "%9.0f  %s\n", v / n, $0; shown++
      }'
done
# Each function's own instructions per request, summed by where they are spent.
breakdown() {
  callgrind_annotate --threshold=100 --auto=no "$1" 2>/dev/null | awk -v n="$N" '
    /^-+$/ { rule++; next }
    /PROGRAM TOTALS/ { total = $1; gsub(",", "", total); total += 0; next }
    rule >= 4 && $1 ~ /^[0-9,]+$/ {
      v = $1; gsub(",", "", v); v += 0
      if (v > 0.9 * total) next  # the threads root frames, not costs of their own
      k = "other"
      if ($0 ~ /malloc\.c|operator new|operator delete|tcache/) k = "allocation (malloc, free, new, delete)"
      else if ($0 ~ /memmove|memcpy|memset|memcmp|memchr|strlen/) k = "copies and byte compares (mem*)"
      else if ($0 ~ /pthread_mutex|cancellation\.c|futex|lowlevellock/) k = "locks and cancellation points (libc)"
      else if ($0 ~ /sysv\/linux|syscall/) k = "system call stubs (libc; kernel time not counted)"
      else if ($0 ~ /beast::/) k = "Beast HTTP/1 parser"
      else if ($0 ~ /nghttp2_/) k = "nghttp2 (named functions)"
      else if ($0 ~ /\?\?\?/) k = "code without symbols (nginx itself, nghttp2 internals)"
      else if ($0 ~ /orvani::hub::.*(write_reply|append_number|http_date|submit_reply)/) k = "the hub: reply formatting"
      else if ($0 ~ /:[^ ]*orvani::hub::/) k = "the hub: sessions and routes"
      else if ($0 ~ /boost\/asio|boost::asio/) k = "Asio: scheduler, reactor re-arming, executors, strands"
      sum[k] += v; counted += v
    }
    END {
      for (k in sum) printf "%9.0f  %5.1f%%  %s\n", sum[k] / n, 100 * sum[k] / counted, k | "sort -rn"
      close("sort -rn")
    }'
}

for protocol in http1 h2c; do
  printf '\nhub, %s: own instructions per request, by where they are spent\n' "$protocol"
  breakdown "$OUT/hub-$protocol.out"
done
for pair in "nginx http1" "nginx h2c" "nghttpd h2c"; do
  set -- $pair
  printf '\n%s, %s: own instructions per request, by where they are spent\n' "$1" "$2"
  breakdown "$OUT/$1-$2.out"
done
printf '\ndumps: %s\n' "$OUT"
