#!/usr/bin/env bash
# Attachments through the real corvanel_serve, each beside a reference in the same run:
#  - reading a 100 MiB attachment (GET /api/chats/{id}/attachments/{aid}, read to the end by
#    curl) beside nginx serving the same stored file: the median throughput of BENCH_RUNS
#    reads of each, taken in turn, and their ratio (goal >= 0.8 of nginx's); and the server's
#    memory growth through the reads: its peak resident size (VmHWM) above its resident size
#    once idle, on a server started afresh for the reads (goal < 16 MB);
#  - uploading 500 MiB in 2,000 files (one folder, one POST by curl) beside `cp -r` of the
#    same files onto the same disk: the median throughput of each (goal >= 0.5 of cp's). The
#    store makes every file durable before it is recorded and cp does not, so `cp -r` followed
#    by `sync` is printed too. The peak resident size above idle is printed for the uploads.
# The source files are read once before timing so that all sides read them from the page
# cache. The machine's load average is printed first: compare runs made under a similar load.
# Binds 127.0.0.1 only; everything lives in a temporary folder (BENCH_TMP, default /tmp)
# removed at the end. BENCH_SERVER=<program> measures that program instead of this tree's.
#   BENCH_RUNS (5), PARTS ("read upload")
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"

runs=${BENCH_RUNS:-5}
parts=" ${PARTS:-read upload} "
part() { [[ "$parts" == *" $1 "* ]]; }
read_bytes=$(( 100 << 20 ))
upload_files=2000
upload_bytes=$(( 500 << 20 ))

server_bin=${BENCH_SERVER:-}
if [ -z "$server_bin" ]; then
  cmake --build "$build_dir" -j "$jobs" --target corvanel_serve >/dev/null
  server_bin="$build_dir/src/corvanel_serve"
fi
command -v curl >/dev/null || { echo "curl is not installed (scripts/deps installs it)" >&2; exit 1; }
nginx_bin="$(command -v nginx || echo /usr/sbin/nginx)"
[ -x "$nginx_bin" ] || { echo "nginx is not installed (scripts/deps installs nginx-light)" >&2; exit 1; }

work=$(mktemp -d "${BENCH_TMP:-/tmp}/corvanel-attach-bench.XXXXXX")
# nginx workers started by root run as another user, who must be able to read the files.
chmod 755 "$work"
server_pid=""
nginx_pid=""
stop_server() {
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
    server_pid=""
  fi
  exec 3<&- 2>/dev/null || true
}
cleanup() {
  stop_server
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now_us_into() { local t=${EPOCHREALTIME/[.,]/}; printf -v "$1" '%d' $(( 10#$t )); }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
status_kb() { awk -v key="$1:" '$1 == key { print $2 }' "/proc/$server_pid/status"; }
# MB/s of $1 bytes in $2 microseconds.
mb_per_s() { awk -v b="$1" -v us="$2" 'BEGIN { printf "%.0f", b / us }'; }

echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) processors"

data="$work/data"
chat=chat_bench
mkdir -p "$data/chats"
for id in "$chat" chat_upload; do
  printf '{"id": "%s", "title": "Attachment bench", "messages": [], "attachments": []}\n' "$id" >"$data/chats/$id.json"
done
token=$("$server_bin" --data-dir "$data" --add-device bench | grep -o 'cvd_[0-9a-f]\{64\}')

# Starts the server on the data folder; sets server_pid and port, and idle_kb once it settled.
start_server() {
  port=$(( 20000 + RANDOM % 20000 ))
  local fifo="$work/out" line ready=""
  rm -f "$fifo"
  mkfifo "$fifo"
  NO_COLOR=1 "$server_bin" --data-dir "$data" --host 127.0.0.1 --port "$port" >"$fifo" 2>/dev/null &
  server_pid=$!
  exec 3<"$fifo"
  while IFS= read -r -t 20 line <&3; do
    if [ "$line" = "  stop:      Ctrl-C" ]; then ready=1; break; fi
  done
  [ -n "$ready" ] || { echo "no banner within 20 s" >&2; exit 1; }
  cat <&3 >/dev/null &  # keeps the server's later log lines flowing
  sleep 1
  idle_kb=$(status_kb VmRSS)
}

# POSTs the files named in $2 (lines "path<TAB>form name<TAB>file name") to chat $1; prints the answer.
upload() {
  local args=() source field name
  while IFS=$'\t' read -r source field name; do args+=(-F "$field=@$source;filename=$name;type=application/octet-stream"); done <"$2"
  curl -sS --fail-with-body -H "Authorization: Bearer $token" "${args[@]}" \
    "http://127.0.0.1:$port/api/chats/$1/attachments"
}

if part read; then
  head -c "$read_bytes" /dev/urandom >"$work/big.bin"
  printf '%s\tfile\tbig.bin\n' "$work/big.bin" >"$work/read-form"
  start_server
  attachment=$(upload "$chat" "$work/read-form" | python3 -c 'import json, sys; print(json.load(sys.stdin)["attachments"][0]["id"])')
  stop_server
  stored=$(find "$data/attachments/$chat/$attachment" -type f -name big.bin)
  [ -n "$stored" ] || { echo "the upload stored no big.bin" >&2; exit 1; }
  cmp -s "$stored" "$work/big.bin" || { echo "the stored file differs from the upload" >&2; exit 1; }
  # nginx serves the very file the server stored.
  chmod -R a+rX "$data/attachments"
  www=$(dirname "$stored")
  nginx_port=$(( 20000 + RANDOM % 20000 ))
  mkdir -p "$work/nginx"
  cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  open_file_cache max=1000 inactive=60s;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$nginx_port;
    root $www;
  }
}
CONF
  "$nginx_bin" -c "$work/nginx.conf" -p "$work/nginx" &
  nginx_pid=$!

  start_server  # afresh: its peak so far is its start and the upload left no trace
  cat "$stored" >/dev/null  # into the page cache for both
  ours_url="http://127.0.0.1:$port/api/chats/$chat/attachments/$attachment"
  nginx_url="http://127.0.0.1:$nginx_port/big.bin"
  for _ in $(seq 50); do curl -s -o /dev/null "$nginx_url" && break; sleep 0.1; done
  # One read of each first: connection set-up, the server's first use of its paths.
  curl -sS --fail -o /dev/null -H "Authorization: Bearer $token" "$ours_url"
  curl -sS --fail -o /dev/null "$nginx_url"
  ours_us=() nginx_us=()
  for _ in $(seq "$runs"); do
    got=$(curl -sS --fail -o /dev/null -w '%{size_download}' -H "Authorization: Bearer $token" "$ours_url")
    [ "$got" = "$read_bytes" ] || { echo "the server sent $got bytes of $read_bytes" >&2; exit 1; }
    now_us_into begin
    curl -sS --fail -o /dev/null -H "Authorization: Bearer $token" "$ours_url"
    now_us_into end
    ours_us+=($(( end - begin )))
    now_us_into begin
    curl -sS --fail -o /dev/null "$nginx_url"
    now_us_into end
    nginx_us+=($(( end - begin )))
  done
  peak_kb=$(status_kb VmHWM)
  # Reads at once: the memory of parallel readers.
  readers=()
  for _ in 1 2 3 4; do
    curl -sS --fail -o /dev/null -H "Authorization: Bearer $token" "$ours_url" &
    readers+=($!)
  done
  wait "${readers[@]}"
  parallel_peak_kb=$(status_kb VmHWM)
  stop_server

  ours_median=$(median "${ours_us[@]}")
  nginx_median=$(median "${nginx_us[@]}")
  echo "read of a 100 MiB attachment (curl to /dev/null), $runs runs of each:"
  echo "  corvanel_serve: median $(mb_per_s "$read_bytes" "$ours_median") MB/s, all: $(printf '%s ' "${ours_us[@]}")us"
  echo "  nginx:          median $(mb_per_s "$read_bytes" "$nginx_median") MB/s, all: $(printf '%s ' "${nginx_us[@]}")us"
  awk -v a="$ours_median" -v b="$nginx_median" 'BEGIN { printf "  ratio corvanel/nginx throughput: %.2f (goal >= 0.8)\n", b / a }'
  echo "  server memory: idle VmRSS $(( idle_kb / 1024 )) MB, peak VmHWM $(( peak_kb / 1024 )) MB, growth $(( (peak_kb - idle_kb) / 1024 )) MB (goal < 16); with 4 parallel reads after: peak $(( parallel_peak_kb / 1024 )) MB"
  kill "$nginx_pid" 2>/dev/null || true
  wait "$nginx_pid" 2>/dev/null || true
  nginx_pid=""
  rm -rf "$work/big.bin" "$data/attachments/$chat"
fi

if part upload; then
  per_file=$(( upload_bytes / upload_files ))
  source_dir="$work/source/corpus"
  mkdir -p "$source_dir"
  head -c "$upload_bytes" /dev/urandom | split -b "$per_file" -a 4 -d - "$source_dir/part-"
  : >"$work/upload-form"
  for file in "$source_dir"/part-*; do
    printf '%s\tfolderFile\tcorpus/%s\n' "$file" "$(basename "$file")" >>"$work/upload-form"
  done
  cat "$source_dir"/* >/dev/null  # into the page cache for all
  start_server
  upload_us=() cp_us=() cp_sync_us=()
  for run in $(seq "$runs"); do
    sync
    now_us_into begin
    answer=$(upload chat_upload "$work/upload-form")
    now_us_into end
    upload_us+=($(( end - begin )))
    count=$(printf '%s' "$answer" | python3 -c 'import json, sys; a = json.load(sys.stdin); print(a["attachments"][0].get("fileCount", 0), len(a.get("skipped", [])))')
    [ "$count" = "$upload_files 0" ] || { echo "the upload stored (files, skipped) $count: $answer" | head -c 600 >&2; exit 1; }
    attachment=$(printf '%s' "$answer" | python3 -c 'import json, sys; print(json.load(sys.stdin)["attachments"][0]["id"])')
    curl -sS --fail -o /dev/null -X DELETE -H "Authorization: Bearer $token" \
      "http://127.0.0.1:$port/api/chats/chat_upload/attachments/$attachment"

    sync
    now_us_into begin
    cp -r "$source_dir" "$work/copy-$run"
    now_us_into end
    cp_us+=($(( end - begin )))
    sync
    rm -rf "$work/copy-$run"
    sync
    now_us_into begin
    cp -r "$source_dir" "$work/copy-$run"
    sync
    now_us_into end
    cp_sync_us+=($(( end - begin )))
    rm -rf "$work/copy-$run"
  done
  peak_kb=$(status_kb VmHWM)
  stop_server

  upload_median=$(median "${upload_us[@]}")
  cp_median=$(median "${cp_us[@]}")
  cp_sync_median=$(median "${cp_sync_us[@]}")
  echo "upload of 500 MiB in $upload_files files (one folder, one POST by curl), $runs runs of each:"
  echo "  corvanel_serve: median $(mb_per_s "$upload_bytes" "$upload_median") MB/s, all: $(printf '%s ' "${upload_us[@]}")us"
  echo "  cp -r:          median $(mb_per_s "$upload_bytes" "$cp_median") MB/s, all: $(printf '%s ' "${cp_us[@]}")us"
  echo "  cp -r && sync:  median $(mb_per_s "$upload_bytes" "$cp_sync_median") MB/s, all: $(printf '%s ' "${cp_sync_us[@]}")us"
  awk -v a="$upload_median" -v b="$cp_median" -v c="$cp_sync_median" \
    'BEGIN { printf "  ratio corvanel/cp throughput: %.2f (goal >= 0.5); against cp && sync: %.2f\n", b / a, c / a }'
  echo "  server memory: idle VmRSS $(( idle_kb / 1024 )) MB, peak VmHWM $(( peak_kb / 1024 )) MB"
fi
