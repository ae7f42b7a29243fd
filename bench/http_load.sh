#!/usr/bin/env bash
# HTTP load on loopback: wrk against the GET route of bench/http_hello_main.cpp and against
# nginx serving a file with the same text, with the same server thread count, wrk threads
# and connections, in one run. Prints both servers' requests per second and p99 latency and
# the ratios. Then the same for the core's router (bench/api_bench_server.cpp): GET
# /api/remote/hello against nginx serving the same JSON from a file, and its user-interface
# fallback serving index.html from a ui-dist folder against nginx serving that folder; and
# the resident memory of idle GET /api/events subscribers. nginx is tuned as in production
# (nginx_tuning in bench/loopback_ports.bash). The machine's load average is printed first: other work on it
# moves the figures, so compare runs made under a similar load.
# Everything listens on 127.0.0.1 only and stops by itself.
#   SETUP: "pinned" (the default): two server threads on the first two cores, wrk on the
#     next two; "shared": the server threads and wrk together on the first two cores, as on a
#     two-core machine, where a server's processor time is taken from wrk's; "all-cores": one
#     server thread per core on both sides, nothing pinned, so that the servers share the
#     machine with wrk as in production (wrk keeps 2 threads).
#   SERVER_THREADS (2; all-cores: one per core), WRK_THREADS (2), CONNECTIONS (64),
#   DURATION (10s), ROUNDS (3: measured runs of each server, taken in turn so that both see the
#   same changes of load; the figures compared are the medians), SUBSCRIBERS (1000),
#   PARTS ("hello ui events": which of the three
#   measurements to run), UI_PATHS ("/api/remote/hello / /sessions/abc": the core's paths)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${CORVANEL_BUILD_DIR:-$root/build}"
setup="${SETUP:-pinned}"
case "$setup" in
  pinned|shared) server_threads="${SERVER_THREADS:-2}" ;;
  all-cores) server_threads="${SERVER_THREADS:-$(nproc)}" ;;
  *) echo "SETUP is pinned, shared or all-cores, not $setup"; exit 2 ;;
esac
wrk_threads="${WRK_THREADS:-2}"
connections="${CONNECTIONS:-64}"
duration="${DURATION:-10s}"
rounds="${ROUNDS:-3}"
subscribers="${SUBSCRIBERS:-1000}"
parts=" ${PARTS:-hello ui events} "
ui_paths="${UI_PATHS:-/api/remote/hello / /sessions/abc}"
part() { [[ "$parts" == *" $1 "* ]]; }

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps)"; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/deps)"; exit 1; }
# Build jobs as scripts/build counts them: the machine may be shared.
cmake --build "$build_dir" -j "${CORVANEL_JOBS:-$(nproc)}" --target http_hello api_bench_server >/dev/null

source "$root/bench/loopback_ports.bash"

# Servers on the first cores, wrk on the next ones, when there are enough of them.
cores=$(nproc)
pin_server=() pin_wrk=()
if [ "$setup" = pinned ] && [ "$cores" -ge $((server_threads + wrk_threads)) ] && command -v taskset >/dev/null; then
  pin_server=(taskset -c "0-$((server_threads - 1))")
  pin_wrk=(taskset -c "$server_threads-$((server_threads + wrk_threads - 1))")
elif [ "$setup" = shared ] && [ "$cores" -ge "$server_threads" ] && command -v taskset >/dev/null; then
  pin_server=(taskset -c "0-$((server_threads - 1))")
  pin_wrk=("${pin_server[@]}")
fi


# Processor time in clock ticks of a server: its process and its children (nginx's workers).
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1"); do
    total=$((total + $(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null || echo 0)))
  done
  echo "$total"
}
clock_ticks=$(getconf CLK_TCK)
# $1: URL, $2: the server's process. A short warm-up, then the measured run, followed by the
# processor time the server and wrk spent on it: where wrk's threads are busy all the run, the
# client, not the server, sets the pace, and the servers' cost per request tells them apart.
load() {
  "${pin_wrk[@]}" wrk -t "$wrk_threads" -c "$connections" -d 2s "$1" >/dev/null
  local before after
  before=$(cpu_ticks "$2")
  "${pin_wrk[@]}" /usr/bin/time -f "wrk-cpu %U %S %e" -o "$tmp/wrk-cpu" \
    wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency "$1"
  after=$(cpu_ticks "$2")
  echo "server-cpu-seconds $(awk -v t=$((after - before)) -v hz="$clock_ticks" 'BEGIN { print t / hz }')"
  cat "$tmp/wrk-cpu"
}
rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
errors() { awk '/Non-2xx|Socket errors/' "$1"; }
# p99 in microseconds from wrk's "1.23ms" / "456.00us" / "1.2s".
p99_us() { p99 "$1" | awk '/ms$/ {print $0 * 1000; next} /us$/ {print $0 + 0; next} /s$/ {print $0 * 1000000}'; }
# Processor microseconds per request of the server, and the processors wrk kept busy.
server_us() { awk '/^server-cpu-seconds/ {s = $2} / requests in / {n = $1} END {printf "%.1f", s * 1e6 / n}' "$1"; }
wrk_cpus() { awk '/^wrk-cpu/ {printf "%.2f", ($2 + $3) / $4}' "$1"; }
# One line of a round: requests/s, p99, the server's processor time per request, wrk's load.
round_line() {
  printf '  %-9s requests/s %12s   p99 %9s   server %6s us/request   wrk busy %s of %s processors\n' \
    "$1" "$(rps "$2")" "$(p99 "$2")" "$(server_us "$2")" "$(wrk_cpus "$2")" "$wrk_threads"
  errors "$2" | sed "s/^/  $1: /"
}
median() { awk 'NF' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
# The goals against nginx: at least this many times its requests per second, at most this many
# times its p99.
goal_throughput=1.25
goal_p99=1.0
# Runs both servers ROUNDS times in turn and compares the medians against the goals
# (throughput >= 1.25x nginx's, p99 <= 1.0x nginx's). $1: title, $2/$3: our URL and process,
# $4/$5: nginx's, $6: a name for the files.
compare() {
  echo "$1"
  local r
  for r in $(seq "$rounds"); do
    load "$2" "$3" >"$tmp/$6-ours-$r.txt"
    load "$4" "$5" >"$tmp/$6-nginx-$r.txt"
    echo " round $r"
    round_line corvanel "$tmp/$6-ours-$r.txt"
    round_line nginx "$tmp/$6-nginx-$r.txt"
  done
  local side figure
  for side in ours nginx; do
    for figure in rps p99_us server_us wrk_cpus; do
      for r in $(seq "$rounds"); do "$figure" "$tmp/$6-$side-$r.txt"; echo; done | median >"$tmp/$6-$side-$figure"
    done
  done
  awk -v a="$(cat "$tmp/$6-ours-rps")" -v b="$(cat "$tmp/$6-nginx-rps")" \
      -v pa="$(cat "$tmp/$6-ours-p99_us")" -v pb="$(cat "$tmp/$6-nginx-p99_us")" \
      -v ca="$(cat "$tmp/$6-ours-server_us")" -v cb="$(cat "$tmp/$6-nginx-server_us")" -v n="$rounds" \
      -v gt="$goal_throughput" -v gp="$goal_p99" \
      -v wa="$(cat "$tmp/$6-ours-wrk_cpus")" -v wb="$(cat "$tmp/$6-nginx-wrk_cpus")" -v wt="$wrk_threads" \
    'BEGIN { printf " medians of %d: corvanel %.0f requests/s, p99 %.0f us, %.1f us/request; nginx %.0f requests/s, p99 %.0f us, %.1f us/request\n", n, a, pa, ca, b, pb, cb
             printf "ratio corvanel/nginx: throughput %.2f (goal >= %.2f), p99 %.2f (goal <= %.2f), processor time per request %.2f\n", a / b, gt, pa / pb, gp, ca / cb
             printf "verdict: %s%s\n", (a / b >= gt && pa / pb <= gp) ? "goals met" : "goals not met",
                    (wa >= 0.95 * wt && wb >= 0.95 * wt) ? " (wrk kept its processors busy against both: the client, not the servers, set the throughput)" : "" }'
}
# The nginx settings of a production static server: one worker per processor it may use,
# sendfile, an open-file cache, no cap on requests per connection, no access log.
# nginx workers started by root run as another user, who must be able to read the files.
chmod 755 "$tmp"
echo "set-up $setup (${pin_server[*]:-unpinned}): server threads $server_threads, wrk threads $wrk_threads, connections $connections, $duration"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"

if part hello; then
# Ours.
"${pin_server[@]}" "$build_dir/bench/http_hello" 0 "$server_threads" >"$tmp/hello.out" &
ours_pid=$!
pids+=($ours_pid)
for _ in $(seq 100); do grep -q listening "$tmp/hello.out" 2>/dev/null && break; sleep 0.05; done
ours_port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$tmp/hello.out")
wait_for_port "$ours_port"

# nginx with the same number of workers, serving the same bytes.
nginx_port=$(free_port)
mkdir -p "$tmp/www" "$tmp/nginx"
printf 'Hello, World!\n' >"$tmp/www/hello"
chmod 755 "$tmp/www"
chmod 644 "$tmp/www/hello"
cat >"$tmp/nginx.conf" <<EOF
$(nginx_main $server_threads $tmp/nginx)
http {
$(nginx_tuning)
$(nginx_temp_paths "$tmp/nginx")
  default_type text/plain;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
EOF
"${pin_server[@]}" "$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp/nginx" &
nginx_pid=$!
pids+=($nginx_pid)
wait_for_port "$nginx_port"

compare "hello route, GET /hello" "http://127.0.0.1:$ours_port/hello" "$ours_pid" \
  "http://127.0.0.1:$nginx_port/hello" "$nginx_pid" hello

fi

# The core's router: the user-interface fallback against nginx on the same ui-dist folder.
mkdir -p "$tmp/ui"
python3 - "$tmp/ui/index.html" <<'PY'
import sys
head = '<!doctype html><html lang="en"><head><meta charset="utf-8"><title>Corvanel</title>'
links = ''.join(f'<link rel="modulepreload" href="/assets/chunk-{i:02d}.js">' for i in range(24))
body = '</head><body><div id="app"></div><script type="module" src="/assets/index.js"></script></body></html>\n'
open(sys.argv[1], 'w').write(head + links + body)
PY
chmod 755 "$tmp/ui"
chmod 644 "$tmp/ui/index.html"

"${pin_server[@]}" "$build_dir/bench/api_bench_server" 0 "$server_threads" "$tmp/ui" >"$tmp/api.out" &
api_pid=$!
pids+=($api_pid)
for _ in $(seq 100); do grep -q listening "$tmp/api.out" 2>/dev/null && break; sleep 0.05; done
api_port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$tmp/api.out")
api_token=$(sed -n 's/^token \([0-9a-f]*\)$/\1/p' "$tmp/api.out")
wait_for_port "$api_port"

if part ui; then
# nginx answers the same bytes for the API route from a file.
mkdir -p "$tmp/ui/api/remote"
python3 -c 'import sys, urllib.request; sys.stdout.buffer.write(urllib.request.urlopen(sys.argv[1]).read())' \
  "http://127.0.0.1:$api_port/api/remote/hello" >"$tmp/ui/api/remote/hello"
chmod 755 "$tmp/ui/api" "$tmp/ui/api/remote"
chmod 644 "$tmp/ui/api/remote/hello"
ui_port=$(free_port)
mkdir -p "$tmp/nginx-ui"
cat >"$tmp/nginx-ui.conf" <<CONF
$(nginx_main $server_threads $tmp/nginx-ui)
http {
$(nginx_tuning)
$(nginx_temp_paths "$tmp/nginx-ui")
  types { text/html html; }
  server {
    listen 127.0.0.1:$ui_port;
    root $tmp/ui;
    location / { try_files \$uri /index.html; }
    location = /api/remote/hello { default_type application/json; }
  }
}
CONF
"${pin_server[@]}" "$nginx_bin" -c "$tmp/nginx-ui.conf" -p "$tmp/nginx-ui" &
nginx_ui_pid=$!
pids+=($nginx_ui_pid)
wait_for_port "$ui_port"

index=0
for path in $ui_paths; do
  case "$path" in
    /api/*) title="API route, GET $path (nginx: the same JSON as a file)" ;;
    *) title="user-interface fallback, GET $path (index.html)" ;;
  esac
  index=$((index + 1))
  compare "$title" "http://127.0.0.1:$api_port$path" "$api_pid" "http://127.0.0.1:$ui_port$path" "$nginx_ui_pid" "ui-$index"
done
fi

# Idle event-stream subscribers: the core's resident memory before and after they connect.
part events || exit 0
python3 - "$api_port" "$subscribers" "$api_pid" "$api_token" <<'PY'
import socket, sys, time
port, count, pid, token = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
def rss_kb():
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
def subscribe():
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(f"GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {token}\r\n\r\n".encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("event stream closed early")
        head += chunk
    if not head.startswith(b"HTTP/1.1 200"):
        raise SystemExit("event stream refused: " + head.split(b"\r\n")[0].decode())
    return s
for s in [subscribe() for _ in range(16)]:
    s.close()
time.sleep(0.5)
before = rss_kb()
held = [subscribe() for _ in range(count)]
time.sleep(1.0)
after = rss_kb()
per = (after - before) / count
print(f"GET /api/events: {count} idle subscribers, resident {before} KB -> {after} KB, "
      f"{per:.1f} KB per idle subscriber (goal < 20 KB)")
for s in held:
    s.close()
PY
