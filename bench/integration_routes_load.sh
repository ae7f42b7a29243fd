#!/usr/bin/env bash
# HTTP load on loopback: wrk against GET /api/subjects (a fresh saved book list of 120 books in
# the cache) and GET /api/integrations/kb (the integration on in its record: the lock, the
# record and the token read on every request) of the core's router (bench/api_bench_server.cpp),
# each beside nginx serving the same answer's bytes from a small file, with the same server
# threads, wrk threads and connections, in one run. Goal: at least 0.8 of nginx's requests per
# second. The load average is printed first: compare runs made under a similar load.
#   SERVER_THREADS (2), WRK_THREADS (2), CONNECTIONS (64), DURATION (10s), ROUNDS (3: the
#   servers measured in turn, medians compared)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${CORVANEL_BUILD_DIR:-$root/build}"
server_threads="${SERVER_THREADS:-2}"
wrk_threads="${WRK_THREADS:-2}"
connections="${CONNECTIONS:-64}"
duration="${DURATION:-10s}"
rounds="${ROUNDS:-3}"

command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps)"; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/deps)"; exit 1; }
cmake --build "$build_dir" --target api_bench_server >/dev/null

source "$root/bench/loopback_ports.bash"

pin_server=() pin_wrk=()
if [ "$(nproc)" -ge $((server_threads + wrk_threads)) ] && command -v taskset >/dev/null; then
  pin_server=(taskset -c "0-$((server_threads - 1))")
  pin_wrk=(taskset -c "$server_threads-$((server_threads + wrk_threads - 1))")
fi

# The data folder's seed: a fresh book list and the integration switched on.
mkdir -p "$tmp/seed"
python3 - "$tmp/seed" <<'PY'
import json, sys, time
books = [{"id": f"osbooks-subject-{i:03d}/book-{i:03d}", "title": f"Book {i} \u2014 an introduction"} for i in range(120)]
open(f"{sys.argv[1]}/openstax-books.json", "w").write(json.dumps({"fetchedAt": int(time.time()), "books": books}))
open(f"{sys.argv[1]}/kb-mcp.json", "w").write(json.dumps({"enabled": True, "port": 1, "token": "ckb_" + "a" * 64}))
PY
mkdir -p "$tmp/ui"
echo '<!doctype html>' >"$tmp/ui/index.html"
"${pin_server[@]}" "$build_dir/bench/api_bench_server" 0 "$server_threads" "$tmp/ui" "$tmp/seed" >"$tmp/api.out" &
api_pid=$!
pids+=($api_pid)
for _ in $(seq 100); do grep -q listening "$tmp/api.out" 2>/dev/null && break; sleep 0.05; done
api_port=$(sed -n 's/.*127.0.0.1:\([0-9]*\).*/\1/p' "$tmp/api.out")
token=$(sed -n 's/^token \([0-9a-f]*\)$/\1/p' "$tmp/api.out")
wait_for_port "$api_port"

# nginx serves each answer's bytes as a file.
mkdir -p "$tmp/www/api/integrations" "$tmp/nginx"
fetch() {
  python3 -c 'import sys, urllib.request
r = urllib.request.Request(sys.argv[1], headers={"Authorization": "Bearer " + sys.argv[2]})
sys.stdout.buffer.write(urllib.request.urlopen(r).read())' "$1" "$token"
}
fetch "http://127.0.0.1:$api_port/api/subjects" >"$tmp/www/api/subjects"
fetch "http://127.0.0.1:$api_port/api/integrations/kb" >"$tmp/www/api/integrations/kb"
grep -q '"books":\[{' "$tmp/www/api/subjects" || { echo "the subjects answer lists no books"; exit 1; }
chmod -R a+rX "$tmp/www"
chmod 755 "$tmp"
nginx_port=$(free_port)
cat >"$tmp/nginx.conf" <<CONF
$(nginx_main $server_threads $tmp/nginx)
http {
$(nginx_tuning)
$(nginx_temp_paths "$tmp/nginx")
  default_type application/json;
  server {
    listen 127.0.0.1:$nginx_port;
    root $tmp/www;
  }
}
CONF
"${pin_server[@]}" "$nginx_bin" -c "$tmp/nginx.conf" -p "$tmp/nginx" &
pids+=($!)
wait_for_port "$nginx_port"

# $1: URL; prints requests per second (after a short warm-up).
rps() {
  "${pin_wrk[@]}" wrk -t "$wrk_threads" -c "$connections" -d 2s -H "Authorization: Bearer $token" "$1" >/dev/null
  "${pin_wrk[@]}" wrk -t "$wrk_threads" -c "$connections" -d "$duration" -H "Authorization: Bearer $token" "$1" >"$tmp/wrk.txt"
  if grep -q "Non-2xx" "$tmp/wrk.txt"; then echo "non-2xx answers from $1" >&2; cat "$tmp/wrk.txt" >&2; exit 1; fi
  awk '/^Requests\/sec:/ {print $2}' "$tmp/wrk.txt"
}
median() { sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }

echo "server threads $server_threads (${pin_server[*]:-unpinned}), wrk threads $wrk_threads, connections $connections, $duration"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
for path in /api/subjects /api/integrations/kb; do
  echo "GET $path ($(wc -c <"$tmp/www$path") bytes)"
  : >"$tmp/ours" && : >"$tmp/theirs"
  for r in $(seq "$rounds"); do
    ours=$(rps "http://127.0.0.1:$api_port$path")
    theirs=$(rps "http://127.0.0.1:$nginx_port$path")
    echo "  round $r: corvanel $ours requests/s, nginx $theirs requests/s"
    echo "$ours" >>"$tmp/ours"
    echo "$theirs" >>"$tmp/theirs"
  done
  a=$(median <"$tmp/ours")
  b=$(median <"$tmp/theirs")
  awk -v a="$a" -v b="$b" -v n="$rounds" \
    'BEGIN { printf "  medians of %d: corvanel %.0f, nginx %.0f requests/s; ratio %.2f (goal >= 0.80)\n", n, a, b, a / b }'
done
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
