#!/usr/bin/env bash
# Load of the core's router on loopback:
#  1. the user-interface fallback serving index.html from a ui-dist folder, against nginx
#     serving the same file with the same number of threads (goal: at least 0.8 of nginx);
#  2. GET /api/events with many idle subscribers: resident memory per idle subscriber
#     (goal: under 20 KB).
# Every request goes to 127.0.0.1 only; each run is bounded in time and count.
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"

threads=${BENCH_THREADS:-2}
duration=${BENCH_DURATION:-5}
connections=${BENCH_CONNECTIONS:-64}
subscribers=${BENCH_SUBSCRIBERS:-1000}

cmake --build "$build_dir" -j "$jobs" --target api_bench_server >/dev/null
server_bin="$build_dir/bench/api_bench_server"

work=$(mktemp -d)
server_pid=""
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; wait "$nginx_pid" 2>/dev/null || true; fi
  # The server stops when its standard input closes; it gets 5 seconds before it is killed.
  exec 3>&- 2>/dev/null || true
  if [ -n "$server_pid" ]; then
    for _ in $(seq 1 50); do kill -0 "$server_pid" 2>/dev/null || break; sleep 0.1; done
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# A single-page application's entry file of a typical size.
mkdir -p "$work/ui/assets"
python3 - "$work/ui/index.html" <<'PY'
import sys
head = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Corvanel</title>'
links = ''.join(f'<link rel="modulepreload" href="/assets/chunk-{i:02d}.js">' for i in range(24))
body = '</head><body><div id="app"></div><script type="module" src="/assets/index.js"></script></body></html>\n'
open(sys.argv[1], 'w').write(head + links + body)
PY

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
requests_per_second() { wrk -t "$threads" -c "$connections" -d "${duration}s" "$1" | awk '/^Requests\/sec:/ {print $2}'; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# The core's router.
mkfifo "$work/stdin"
"$server_bin" "$work/ui" "$threads" <"$work/stdin" >"$work/port" &
server_pid=$!
exec 3>"$work/stdin"
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.05; done
core_port=$(head -n1 "$work/port")

# nginx with as many workers as the core has threads.
nginx_port=$(free_port)
mkdir -p "$work/nginx"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes $threads;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  types { text/html html; }
  server {
    listen 127.0.0.1:$nginx_port;
    root $work/ui;
    location / { try_files \$uri /index.html; }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" 3>&- &
nginx_pid=$!
for _ in $(seq 1 100); do curl -sf "http://127.0.0.1:$nginx_port/" >/dev/null && break; sleep 0.05; done

echo "threads=$threads connections=$connections duration=${duration}s"
for path in / /sessions/abc; do
  core=$(requests_per_second "http://127.0.0.1:$core_port$path")
  nginx=$(requests_per_second "http://127.0.0.1:$nginx_port$path")
  ratio=$(python3 -c "print(f'{$core/$nginx:.2f}')")
  echo "static $path: core ${core} req/s, nginx ${nginx} req/s, ratio ${ratio} (goal >= 0.80)"
done

# Idle event-stream subscribers: resident memory of the core before and after they connect.
python3 - "$core_port" "$subscribers" "$server_pid" <<'PY'
import socket, sys, time
port, count, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
def rss_kb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
def subscribe():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("event stream closed early")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit("event stream refused: " + head.split(b"\r\n")[0].decode())
    return s
warm = [subscribe() for _ in range(16)]
for s in warm: s.close()
time.sleep(0.5)
before = rss_kb()
held = [subscribe() for _ in range(count)]
time.sleep(1.0)
after = rss_kb()
per = (after - before) * 1024 / count
print(f"events: {count} idle subscribers, rss {before} KB -> {after} KB, "
      f"{per/1024:.1f} KB per idle subscriber (goal < 20 KB)")
for s in held: s.close()
PY
