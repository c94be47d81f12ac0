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

# nginx (bench/nginx-idle.conf.in) and nghttpd, WORKERS workers each, serving
# BODY as /ping on NGINX_HTTP1_PORT, NGINX_H2C_PORT and NGHTTPD_PORT, with room
# for CONNECTIONS idle connections; waits for their ports and sets NGINX_PID
# and NGHTTPD_PID. Uses DIR and HERE, and adds both to PIDS.
start_idle_peers() {
  mkdir -p "$DIR/www"
  printf '%s' "$BODY" >"$DIR/www/ping"
  sed -e "s|@WORKERS@|$WORKERS|" -e "s|@DIR@|$DIR|g" -e "s|@HTTP1_PORT@|$NGINX_HTTP1_PORT|" \
      -e "s|@H2C_PORT@|$NGINX_H2C_PORT|" -e "s|@BODY@|$BODY|g" -e "s|@CONNECTIONS@|$((CONNECTIONS + 100))|" \
      -e "s|@FILES@|$((CONNECTIONS * 2 + 1000))|" "$HERE/nginx-idle.conf.in" >"$DIR/nginx.conf"
  nginx -p "$DIR" -c "$DIR/nginx.conf" >"$DIR/nginx.log" 2>&1 &
  PIDS+=($!)
  NGINX_PID=$!
  nghttpd --no-tls -n "$WORKERS" -d "$DIR/www" "$NGHTTPD_PORT" >"$DIR/nghttpd.log" 2>&1 &
  PIDS+=($!)
  NGHTTPD_PID=$!
  for port in "$NGINX_HTTP1_PORT" "$NGINX_H2C_PORT" "$NGHTTPD_PORT"; do wait_for_port "$port"; done
}
