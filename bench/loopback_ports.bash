# Sourced by the load scripts of bench/: a temporary folder and the servers' pids, both cleaned
# up on exit; a port that was free on 127.0.0.1, and the wait for a server to listen on one;
# the nginx settings every comparison runs nginx with.
tmp="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }

wait_for_port() {
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1"; exit 1
}

# The top of an nginx config run in the foreground: $1 worker processes, its pid and error log
# under the folder $2, $3 connections per worker (4096 unless told).
nginx_main() {
  cat <<MAIN
daemon off;
worker_processes $1;
pid $2/nginx.pid;
error_log $2/error.log;
events { worker_connections ${3:-4096}; }
MAIN
}

# nginx as a fast static server (sendfile, open file cache, long keep-alive, no access log), and
# its temporary folders under $1: lines for a config's http block.
nginx_tuning() {
  cat <<TUNE
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=1000 inactive=60s;
  open_file_cache_valid 60s;
  open_file_cache_min_uses 1;
  keepalive_requests 100000000;
  keepalive_timeout 75s;
TUNE
}
nginx_temp_paths() {
  cat <<PATHS
  client_body_temp_path $1/body;
  proxy_temp_path $1/proxy;
  fastcgi_temp_path $1/fastcgi;
  uwsgi_temp_path $1/uwsgi;
  scgi_temp_path $1/scgi;
PATHS
}
