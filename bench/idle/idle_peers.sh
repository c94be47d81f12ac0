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
  mkdir -p "$DIR/www"
  printf '%s' "$BODY" >"$DIR/www/ping"
  sed -e "s|@WORKERS@|$WORKERS|" -e "s|@DIR@|$DIR|g" -e "s|@HTTP1_PORT@|$NGINX_HTTP1_PORT|" \
      -e "s|@H2C_PORT@|$NGINX_H2C_PORT|" -e "s|@BODY@|$BODY|g" -e "s|@CONNECTIONS@|$((CONNECTIONS + 100))|" \
      -e "s|@FILES@|$((CONNECTIONS * 2 + 1000))|" "$conf" >"$DIR/nginx.conf"
  nginx -p "$DIR" -c "$DIR/nginx.conf" >"$DIR/nginx.log" 2>&1 &
  PIDS+=($!)
  NGINX_PID=$!
  nghttpd --no-tls -n "$WORKERS" -d "$DIR/www" "$NGHTTPD_PORT" >"$DIR/nghttpd.log" 2>&1 &
  PIDS+=($!)
  NGHTTPD_PID=$!
  local port
  for port in "$NGINX_HTTP1_PORT" "$NGINX_H2C_PORT" "$NGHTTPD_PORT"; do wait_for_port "$port"; done
}
