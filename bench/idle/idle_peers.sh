# The idle benchmarks' peers (sourced by idle.sh and idle_wakeups.sh, after
# ../common.sh):
#   start_idle_peers   nginx (nginx-idle.conf.in) and nghttpd, WORKERS workers
#                      each, serving BODY as /ping on NGINX_HTTP1_PORT,
#                      NGINX_H2C_PORT and NGHTTPD_PORT, with room for
#                      CONNECTIONS idle connections; waits for their ports,
#                      sets NGINX_PID and NGHTTPD_PID and adds both to PIDS.
#                      Uses DIR.

start_idle_peers() {
  local conf
  conf="$(dirname "${BASH_SOURCE[0]}")/nginx-idle.conf.in"
  peer_files "$conf" "$WORKERS" -e "s|@CONNECTIONS@|$((CONNECTIONS + 100))|" -e "s|@FILES@|$((CONNECTIONS * 2 + 1000))|"
  nginx -p "$DIR" -c "$DIR/nginx.conf" >"$DIR/nginx.log" 2>&1 &
  PIDS+=($!)
  NGINX_PID=$!
  nghttpd --no-tls -n "$WORKERS" -d "$DIR/www" "$NGHTTPD_PORT" >"$DIR/nghttpd.log" 2>&1 &
  PIDS+=($!)
  NGHTTPD_PID=$!
  local port
  for port in "$NGINX_HTTP1_PORT" "$NGINX_H2C_PORT" "$NGHTTPD_PORT"; do wait_for_port "$port"; done
}
