# Shared by the benchmark scripts (sourced): tool checks, a scratch folder
# whose servers end with the script, the wait for a listener, and the Python
# the clients run with.
#   require_tools TOOL...   exits with "missing: TOOL" when one is not on PATH
#   require_python          exits unless PYTHON runs and has python3-h2
#   require_server PATH     exits unless PATH is an executable
#   bench_dir NAME          sets DIR (a new folder under /tmp) and PIDS; on exit,
#                           every pid in PIDS is ended and DIR removed
#   wait_for_port PORT      waits up to 5 s for a listener on 127.0.0.1:PORT
#   cpu_ticks PID           CPU time (user + system, clock ticks: getconf CLK_TCK)
#                           used so far by PID, all its threads, and its direct
#                           children (nginx's and Node's workers)
#   median VALUES           the median of numbers separated by spaces or lines
#   hub_ping_body PORT      prints the hub's GET /ping reply on PORT (its program's
#                           digest, which the peers serve a copy of); exits on
#                           anything but 64 characters
#   peer_files TEMPLATE WORKERS [SED_ARG...]
#                           writes DIR/www/ping (BODY) and DIR/nginx.conf from the
#                           nginx TEMPLATE, its placeholders filled with WORKERS,
#                           DIR, NGINX_HTTP1_PORT, NGINX_H2C_PORT, BODY and the
#                           further sed arguments
# Sets BENCH (this folder) and REPO, and exports PYTHONPATH with the package
# hubtest (helper/tests: the clients, servers under test and waits the tests
# use) and this folder (procstat.py) ahead of what it held.
# PYTHON, unless set: Debian's /usr/bin/python3, which has python3-h2; a
# python3 earlier on PATH (a pyenv shim, a virtual environment) often lacks it.

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
REPO=$(dirname "$BENCH")
PYTHON=${PYTHON:-/usr/bin/python3}
export PYTHONPATH="$REPO/helper/tests:$BENCH${PYTHONPATH:+:$PYTHONPATH}"

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
}

require_python() {
  require_tools "$PYTHON"
  "$PYTHON" -c 'import h2' 2>/dev/null || { echo "missing: python3-h2 for $PYTHON" >&2; exit 1; }
}

require_server() {
  [ -x "$1" ] || { echo "not executable: $1" >&2; exit 1; }
}

bench_cleanup() {
  local pid
  for pid in "${PIDS[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$DIR"
}

bench_dir() {
  DIR=$(mktemp -d "/tmp/bench-$1.XXXXXX")
  PIDS=()
  trap bench_cleanup EXIT
}

wait_for_port() {
  for _ in $(seq 1 100); do
    (echo >"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2; exit 1
}

cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    # Fields after the command name, which is in parentheses and may hold spaces.
    total=$((total + $(sed 's/^.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo "$total"
}

median() { tr ' ' '\n' <<<"$1" | grep . | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

hub_ping_body() {
  local body
  body=$(curl -sf "http://127.0.0.1:$1/ping")
  [ "${#body}" = 64 ] || { echo "unexpected /ping reply: $body" >&2; exit 1; }
  printf '%s' "$body"
}

peer_files() {
  local template=$1 workers=$2
  shift 2
  mkdir -p "$DIR/www"
  printf '%s' "$BODY" >"$DIR/www/ping"
  sed -e "s|@WORKERS@|$workers|" -e "s|@DIR@|$DIR|g" -e "s|@HTTP1_PORT@|$NGINX_HTTP1_PORT|" \
      -e "s|@H2C_PORT@|$NGINX_H2C_PORT|" -e "s|@BODY@|$BODY|g" "$@" "$template" >"$DIR/nginx.conf"
}
