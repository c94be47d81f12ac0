# Shared by the benchmark scripts (sourced): tool checks, a scratch folder
# whose servers end with the script, and the wait for a listener.
#   require_tools TOOL...   exits with "missing: TOOL" when one is not on PATH
#   require_server PATH     exits unless PATH is an executable
#   bench_dir NAME          sets DIR (a new folder under /tmp) and PIDS; on exit,
#                           every pid in PIDS is ended and DIR removed
#   wait_for_port PORT      waits up to 5 s for a listener on 127.0.0.1:PORT

require_tools() {
  local tool
  for tool in "$@"; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 1; }
  done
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
