#!/usr/bin/env bash
# One request at a time per connection: hub_devserver against nginx (HTTP/1.1
# and h2c) and nghttpd (h2c), WORKERS workers each, on 127.0.0.1, in one run.
# Each client connection sends its next GET /ping only when the reply to the
# last has come (h2load -m 1), so what a server spends per wakeup, hand-over
# between threads and system call is not hidden behind batching.
#   bench/peers/one_client.sh PATH/TO/hub_devserver
# Load: h2load -m 1 -c N for N in BENCH_CONNECTIONS (default "1 16 256"),
# HTTP/1.1 (--h1) and h2c (prior knowledge), BENCH_DURATION seconds per run
# (default 5) after a 1 s warm-up, BENCH_ROUNDS rounds (default 3) with the
# servers taking turns within each round (the first one moves each round).
# h2load runs with min(N, BENCH_CLIENT_THREADS) threads (default 2).
# Prints, per protocol, connections and server, the medians over the rounds
# of: requests/s, the server's CPU time per request (user + system of all its
# threads and child processes over the measured phase only), p50 and p99 of
# the per-request times in h2load's log; on the rows of the hub (and floor),
# that server / the best peer for CPU per request and p50 (above 1: it spends
# more, or waits longer).
# Then system calls per request on one connection, SYSCALL_REQUESTS requests
# (default 20000) each: at full speed, counted by perf at the kernel's
# tracepoints where it can read them (the total, those that failed with
# EAGAIN, and a server's usual calls by name); then with every thread and
# child process of the server under strace -f: the total, the calls that
# failed (EAGAIN and others), and each server's SYSCALL_TOP (default 8) calls
# by count (those at 0.01 per request), reads and writes of an eventfd apart.
# strace slows the server, which changes how events batch and hides reads
# that would find nothing at full speed; the counts are what it asked the
# kernel for under strace.
# FLOOR_SERVER, if set: the path of floor_server (this folder), run beside the
# others on HTTP/1.1 as a reference row, "floor": the least any server does per
# request (a readiness wait, a read, a write of a reply made once; it parses
# nothing), so that the rows show how far each server is above it. It is no
# peer: never the best one. The target bench_one_client sets it.
# WORKERS (default 2): hub --threads, nginx worker_processes, nghttpd -n,
# floor_server --threads.
# Builds nothing; never fails on figures. Run it pinned to free cores in a
# private network namespace on a shared machine:
#   unshare -n bash -c 'ip link set lo up; taskset -c 10-14 bench/peers/one_client.sh build/native/bin/hub_devserver'
set -euo pipefail

SERVER=${1:?usage: bench/peers/one_client.sh PATH/TO/hub_devserver}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
WORKERS=${WORKERS:-2}
DURATION=${BENCH_DURATION:-5}
ROUNDS=${BENCH_ROUNDS:-3}
CONNECTIONS=${BENCH_CONNECTIONS:-1 16 256}
CLIENT_THREADS=${BENCH_CLIENT_THREADS:-2}
SYSCALL_REQUESTS=${SYSCALL_REQUESTS:-20000}
SYSCALL_TOP=${SYSCALL_TOP:-8}
HUB_PORT=${BENCH_HUB_PORT:-48890}
NGINX_HTTP1_PORT=$((HUB_PORT + 1))
NGINX_H2C_PORT=$((HUB_PORT + 2))
NGHTTPD_PORT=$((HUB_PORT + 3))
FLOOR_PORT=$((HUB_PORT + 4))
FLOOR=${FLOOR_SERVER:-}

source "$HERE/../common.sh"
require_tools nginx nghttpd h2load curl strace pgrep "$PYTHON"
require_server "$SERVER"
[ -z "$FLOOR" ] || require_server "$FLOOR"
bench_dir one-client

declare -A PID_OF PORT_OF
"$SERVER" --port "$HUB_PORT" --threads "$WORKERS" >"$DIR/hub.log" 2>&1 &
PIDS+=($!)
PID_OF[hub]=$!
wait_for_port "$HUB_PORT"
BODY=$(hub_ping_body "$HUB_PORT")
peer_files "$HERE/nginx.conf.in" "$WORKERS"
nginx -p "$DIR" -c "$DIR/nginx.conf" >"$DIR/nginx.log" 2>&1 &
PIDS+=($!)
PID_OF[nginx]=$!
nghttpd --no-tls -n "$WORKERS" -d "$DIR/www" "$NGHTTPD_PORT" >"$DIR/nghttpd.log" 2>&1 &
PIDS+=($!)
PID_OF[nghttpd]=$!
declare -A SERVERS_OF=([http1]="hub nginx" [h2c]="hub nginx nghttpd")
if [ -n "$FLOOR" ]; then
  "$FLOOR" --port "$FLOOR_PORT" --threads "$WORKERS" --body "$DIR/www/ping" >"$DIR/floor.log" 2>&1 &
  PIDS+=($!)
  PID_OF[floor]=$!
  PORT_OF[http1/floor]=$FLOOR_PORT
  SERVERS_OF[http1]+=" floor"
fi
for port in "$NGINX_HTTP1_PORT" "$NGINX_H2C_PORT" "$NGHTTPD_PORT" ${FLOOR:+"$FLOOR_PORT"}; do
  wait_for_port "$port"
done
PORT_OF[http1/hub]=$HUB_PORT
PORT_OF[http1/nginx]=$NGINX_HTTP1_PORT
PORT_OF[h2c/hub]=$HUB_PORT
PORT_OF[h2c/nginx]=$NGINX_H2C_PORT
PORT_OF[h2c/nghttpd]=$NGHTTPD_PORT
declare -A TITLE_OF=([http1]="HTTP/1.1 (h2load --h1)" [h2c]="h2c (h2load, prior knowledge)")
TICKS_PER_SECOND=$(getconf CLK_TCK)

h2load_flags() {  # PROTOCOL CONNECTIONS: the flags every run of that kind shares
  local threads=$CLIENT_THREADS
  [ "$2" -lt "$threads" ] && threads=$2
  [ "$1" = http1 ] && printf '%s\n' --h1
  printf '%s\n' -m1 "-c$2" "-t$threads"
}

# Warns about requests that did not succeed (h2load's summary in FILE).
check_requests() {
  awk '/^requests:/ { if ($10 + $12 + $14 > 0) print "h2load: " $0 > "/dev/stderr"; found = 1 }
       END { if (!found) exit 1 }' "$1" ||
    { echo "h2load gave no summary:" >&2; tail -5 "$1" >&2; exit 1; }
}

# load PROTOCOL CONNECTIONS SERVER: "<req/s> <CPU us/req> <p50 ms> <p99 ms>" of
# one timed run. The server's CPU time is read when h2load's first thread
# starts its measured phase and when its last thread ends it (h2load prints
# both as they happen), so the warm-up second, its connection set-up
# included, counts for neither CPU nor requests: h2load's log holds the
# measured phase's requests only. h2load's threads share its standard output
# unlocked: two notices can land in one line.
load() {
  local pid=${PID_OF[$3]} flags line rest started=0 over=0 before='' after=''
  local start_notice='Main benchmark duration is started' end_notice='Main benchmark duration is over'
  mapfile -t flags < <(h2load_flags "$1" "$2")
  local threads=${flags[-1]#-t}
  rm -f "$DIR/h2load.log"  # h2load appends to its log
  : >"$DIR/h2load.out"
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$DIR/h2load.out"
    rest=$line
    while [[ $rest == *"$start_notice"* ]]; do
      rest=${rest#*"$start_notice"}
      started=$((started + 1))
      if [ "$started" = 1 ]; then before=$(cpu_ticks "$pid"); fi
    done
    rest=$line
    while [[ $rest == *"$end_notice"* ]]; do
      rest=${rest#*"$end_notice"}
      over=$((over + 1))
      if [ "$over" = "$threads" ]; then after=$(cpu_ticks "$pid"); fi
    done
  done < <(h2load "${flags[@]}" --warm-up-time=1 -D "$DURATION" --log-file="$DIR/h2load.log" \
             "http://127.0.0.1:${PORT_OF[$1/$3]}/ping" 2>&1)
  if [ -n "$before" ] && [ -z "$after" ]; then
    # Not every thread's end was seen: h2load has ended, so its connections' close is counted too.
    after=$(cpu_ticks "$pid")
    echo "h2load ($1, $2 connections, $3): $over of $threads measured phases seen to end; CPU read at its exit:" >&2
    grep -F 'Main benchmark' "$DIR/h2load.out" >&2 || true
  fi
  check_requests "$DIR/h2load.out"
  [ -n "$after" ] ||
    { echo "h2load did not report its measured phase:" >&2; grep -F benchmark "$DIR/h2load.out" >&2; exit 1; }
  "$PYTHON" - "$DIR/h2load.log" "$((after - before))" "$TICKS_PER_SECOND" "$DURATION" "$1, $2 connections, $3" <<'EOF'
import sys
from procstat import percentile
log, ticks, hz, seconds, run = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5]
times, failed = [], 0
# One line per request: start (us since the epoch), status, time to the end of the reply (us).
with open(log) as f:
    for line in f:
        _, status, us = line.split("\t")
        failed += not status.startswith("2")
        times.append(int(us))
if failed:
    print(f"h2load ({run}): {failed} of {len(times)} replies not 2xx", file=sys.stderr)
n = len(times)
cpu = ticks / hz * 1e6 / n if n else float("nan")
print(f"{n / seconds:.0f} {cpu:.3f} {percentile(times, 0.50) / 1000:.3f} {percentile(times, 0.99) / 1000:.3f}")
EOF
}

# RUNS[PROTOCOL/CONNECTIONS/SERVER]: one line of load per round.
declare -A RUNS
SECONDS=0
for round in $(seq 1 "$ROUNDS"); do
  echo "round $round of $ROUNDS ($SECONDS s so far)" >&2
  for protocol in http1 h2c; do
    read -ra servers <<<"${SERVERS_OF[$protocol]}"
    for connections in $CONNECTIONS; do
      for i in "${!servers[@]}"; do
        server=${servers[$(((i + round - 1) % ${#servers[@]}))]}
        RUNS[$protocol/$connections/$server]+="$(load "$protocol" "$connections" "$server")"$'\n'
      done
    done
  done
done

median_field() { median "$(cut -d' ' -f"$2" <<<"$1")"; }  # LINES FIELD: the median of that field
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2fx", (b > 0 ? a / b : 0) }'; }

printf 'GET /ping, h2load -m 1: one request at a time per connection; %s workers each, %ss per run after a 1 s warm-up,\n' \
  "$WORKERS" "$DURATION"
printf 'medians of %s rounds; CPU: user + system of the server over the measured phase; /best: the row'"'"'s server / the peer\n' \
  "$ROUNDS"
printf 'lowest in it, on the rows of the hub and of floor (no peer: the least any server does per request, parsing nothing)\n'

for protocol in http1 h2c; do
  read -ra servers <<<"${SERVERS_OF[$protocol]}"
  printf '\n%s\n' "${TITLE_OF[$protocol]}"
  printf '%5s  %-8s %9s %11s %8s %8s  %-18s %-18s\n' conns server 'req/s' 'CPU us/req' 'p50 ms' 'p99 ms' \
    'CPU /best' 'p50 /best'
  for connections in $CONNECTIONS; do
    declare -A rps=() cpu=() p50=() p99=()
    for server in "${servers[@]}"; do
      lines=${RUNS[$protocol/$connections/$server]}
      rps[$server]=$(median_field "$lines" 1)
      cpu[$server]=$(median_field "$lines" 2)
      p50[$server]=$(median_field "$lines" 3)
      p99[$server]=$(median_field "$lines" 4)
    done
    best_cpu='' best_p50=''
    for server in "${servers[@]:1}"; do
      [ "$server" = floor ] && continue
      if [ -z "$best_cpu" ] || awk -v a="${cpu[$server]}" -v b="${cpu[$best_cpu]}" 'BEGIN { exit !(a < b) }'; then
        best_cpu=$server
      fi
      if [ -z "$best_p50" ] || awk -v a="${p50[$server]}" -v b="${p50[$best_p50]}" 'BEGIN { exit !(a < b) }'; then
        best_p50=$server
      fi
    done
    for server in "${servers[@]}"; do
      cpu_ratio='' p50_ratio=''
      if [ "$server" = hub ] || [ "$server" = floor ]; then
        cpu_ratio="$(ratio "${cpu[$server]}" "${cpu[$best_cpu]}") ($best_cpu)"
        p50_ratio="$(ratio "${p50[$server]}" "${p50[$best_p50]}") ($best_p50)"
      fi
      printf '%5s  %-8s %9.0f %11.2f %8.3f %8.3f  %-18s %-18s\n' "$connections" "$server" "${rps[$server]}" \
        "${cpu[$server]}" "${p50[$server]}" "${p99[$server]}" "$cpu_ratio" "$p50_ratio"
    done
  done
done

# trace_calls PROTOCOL SERVER: SYSCALL_REQUESTS requests on one connection
# with the server's process, its threads and its children under strace -f
# (-y names each descriptor, so eventfd reads and writes are told apart);
# the trace lands in $DIR/strace.PROTOCOL.SERVER.
trace_calls() {
  local pid=${PID_OF[$2]} trace="$DIR/strace.$1.$2" attach=() p flags
  for p in "$pid" $(pgrep -P "$pid" || true); do attach+=(-p "$p"); done
  strace -f -y -o "$trace" "${attach[@]}" 2>"$trace.err" &
  local tracer=$!
  PIDS+=("$tracer")
  # strace says "Process N attached" once it holds N and all its threads.
  for _ in $(seq 1 200); do
    [ "$(grep -c ' attached' "$trace.err" || true)" -ge $((${#attach[@]} / 2)) ] && break
    kill -0 "$tracer" 2>/dev/null || { echo "strace failed:" >&2; cat "$trace.err" >&2; exit 1; }
    sleep 0.05
  done
  [ "$(grep -c ' attached' "$trace.err" || true)" -ge $((${#attach[@]} / 2)) ] ||
    { echo "strace did not attach to $2:" >&2; cat "$trace.err" >&2; exit 1; }
  mapfile -t flags < <(h2load_flags "$1" 1)
  h2load "${flags[@]}" -n "$SYSCALL_REQUESTS" "http://127.0.0.1:${PORT_OF[$1/$2]}/ping" >"$DIR/h2load.out" 2>&1
  check_requests "$DIR/h2load.out"
  kill -INT "$tracer"
  wait "$tracer" || true  # strace ends by the signal, after detaching
}

# syscall_table PROTOCOL: the table of that protocol's traces.
syscall_table() {
  local args=() server
  for server in ${SERVERS_OF[$1]}; do args+=("$server=$DIR/strace.$1.$server"); done
  "$PYTHON" - "$SYSCALL_REQUESTS" "$SYSCALL_TOP" "${args[@]}" <<'EOF'
import collections, re, sys
requests, top = int(sys.argv[1]), int(sys.argv[2])
# "TID name(FD<what>, ..." starts a call; the "<... name resumed>" halves,
# signals and exits are no calls of their own.
CALL = re.compile(r"^\d+\s+([a-z_][a-z0-9_]*)\((?:\d+<([^>]*)>)?")
# A call's result is on its line or on its resumed half.
FAILED = re.compile(r"\)\s+= -1 E[A-Z]+")
counts, failed = {}, {}
for arg in sys.argv[3:]:
    name, path = arg.split("=", 1)
    c = collections.Counter()
    failed[name] = 0
    with open(path, errors="replace") as f:
        for line in f:
            failed[name] += bool(FAILED.search(line))
            m = CALL.match(line)
            if not m:
                continue
            call = m.group(1)
            if call in ("read", "write") and m.group(2) and "eventfd" in m.group(2):
                call += "(eventfd)"
            c[call] += 1
    counts[name] = c
rows = []
for c in counts.values():
    for call, n in c.most_common(top):
        if n >= 0.01 * requests and call not in rows:
            rows.append(call)
first = next(iter(counts.values()))
rows.sort(key=lambda call: (-first[call], call))
print(f"{'':18}" + "".join(f"{name:>10}" for name in counts))
print(f"{'total':18}" + "".join(f"{sum(c.values()) / requests:10.2f}" for c in counts.values()))
print(f"{'failed (-1 E...)':18}" + "".join(f"{n / requests:10.2f}" for n in failed.values()))
for call in rows:
    print(f"{call:18}" + "".join(f"{c[call] / requests:10.2f}" for c in counts.values()))
EOF
}

# count_calls PROTOCOL SERVER: SYSCALL_REQUESTS requests on one connection at
# full speed, with perf counting the system calls of the server's process, its
# threads and its children at the kernel's tracepoints; the counts land in
# $DIR/perf.PROTOCOL.SERVER (perf stat -x, lines: count,,event,...).
count_calls() {
  local pid=${PID_OF[$2]} out="$DIR/perf.$1.$2" pids flags events=() call
  pids=$(for p in "$pid" $(pgrep -P "$pid" || true); do echo "$p"; done | paste -sd,)
  for call in "${COUNTED_CALLS[@]}"; do events+=(-e "syscalls:sys_enter_$call"); done
  # EAGAIN is 11 on Linux: a read that found nothing, or a write that found no room.
  perf stat -x, -o "$out" -p "$pids" -e raw_syscalls:sys_enter -e raw_syscalls:sys_exit --filter 'ret == -11' \
    "${events[@]}" 2>"$out.err" &
  local counter=$!
  PIDS+=("$counter")
  sleep 0.5  # perf opens its counters on every thread before it counts
  mapfile -t flags < <(h2load_flags "$1" 1)
  h2load "${flags[@]}" -n "$SYSCALL_REQUESTS" "http://127.0.0.1:${PORT_OF[$1/$2]}/ping" >"$DIR/h2load.out" 2>&1
  check_requests "$DIR/h2load.out"
  kill -INT "$counter"
  wait "$counter" || true  # perf ends by the signal, after writing its counts
  [ -s "$out" ] || { echo "perf stat counted nothing for $2:" >&2; cat "$out.err" >&2; exit 1; }
}

# count_table PROTOCOL: the table of that protocol's counts.
count_table() {
  local args=() server
  for server in ${SERVERS_OF[$1]}; do args+=("$server=$DIR/perf.$1.$server"); done
  "$PYTHON" - "$SYSCALL_REQUESTS" "${args[@]}" <<'EOF'
import sys
requests = int(sys.argv[1])
NAMES = {"raw_syscalls:sys_enter": "total", "raw_syscalls:sys_exit": "failed (EAGAIN)"}
counts = {}
for arg in sys.argv[2:]:
    name, path = arg.split("=", 1)
    c = counts[name] = {}
    with open(path) as f:
        for line in f:
            fields = line.strip().split(",")
            if len(fields) < 3 or not fields[0].isdigit():
                continue
            key = NAMES.get(fields[2], fields[2].removeprefix("syscalls:sys_enter_"))
            c[key] = c.get(key, 0) + int(fields[0])
first = next(iter(counts.values()))
rows = ["total", "failed (EAGAIN)"]
rows += sorted({k for c in counts.values() for k, n in c.items() if k not in rows and n >= 0.01 * requests},
               key=lambda k: (-first.get(k, 0), k))
print(f"{'':18}" + "".join(f"{name:>10}" for name in counts))
for row in rows:
    print(f"{row:18}" + "".join(f"{c.get(row, 0) / requests:10.2f}" for c in counts.values()))
EOF
}

# call_tables RUN TABLE PREFIX: for each protocol, RUN PROTOCOL SERVER for each
# of its servers, then TABLE PROTOCOL; their files ($DIR/PREFIX.*) go after it.
call_tables() {
  local protocol server
  for protocol in http1 h2c; do
    for server in ${SERVERS_OF[$protocol]}; do "$1" "$protocol" "$server"; done
    printf '\n%s\n' "${TITLE_OF[$protocol]}"
    "$2" "$protocol"
    rm -f "$DIR/$3".*
  done
}

COUNTED_CALLS=(epoll_wait epoll_pwait epoll_ctl poll ppoll recvfrom recvmsg read readv pread64 sendto sendmsg write
  writev accept4 futex)
if command -v perf >/dev/null && perf stat -x, -e raw_syscalls:sys_enter -- true >/dev/null 2>&1; then
  printf '\nSystem calls per request at full speed: %s requests one at a time on one connection, counted by perf\n' \
    "$SYSCALL_REQUESTS"
  printf "at the kernel's tracepoints for every thread of the server; calls made at least 0.01 times per request\n"
  call_tables count_calls count_table perf
else
  printf '\nSystem calls at full speed: not counted (perf cannot read the tracepoints here; it needs linux-perf and root)\n'
fi

printf '\nSystem calls per request: %s requests one at a time on one connection, every thread of the server under strace -f\n' \
  "$SYSCALL_REQUESTS"
printf "(strace slows the server, so that its client's next request has often come before it reads again: the reads\n"
printf 'that find nothing at full speed are missing here; the counts above have them)\n'
call_tables trace_calls syscall_table strace
printf '\n%s s in all\n' "$SECONDS"
