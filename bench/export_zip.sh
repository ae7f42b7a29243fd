#!/usr/bin/env bash
# A session's ZIP export of 1 GiB in 500 attachment files (GET /api/chats/{id}/markdown, read
# to the end by curl) beside Info-ZIP's `zip -0 -r` of the same files written to a pipe, in the
# same run: the median wall time of BENCH_RUNS runs of each, their ratio (goal: the export no
# slower than zip, ratio <= 1), and the server's memory: its peak resident size (VmHWM) during
# the exports above its resident size once idle (goal: under 64 MB). The files are read once
# before timing so that both read them from the page cache. Binds 127.0.0.1 only; the files
# live in a temporary folder (BENCH_TMP, default /tmp) removed at the end.
# BENCH_SERVER=<program> measures that program instead of building this tree's.
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"

runs=${BENCH_RUNS:-3}
file_count=500
total_bytes=$(( 1 << 30 ))

server_bin=${BENCH_SERVER:-}
if [ -z "$server_bin" ]; then
  cmake --build "$build_dir" -j "$jobs" --target corvanel_serve >/dev/null
  server_bin="$build_dir/src/corvanel_serve"
fi
for tool in zip curl; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed (scripts/deps installs it)" >&2; exit 1; }
done

work=$(mktemp -d "${BENCH_TMP:-/tmp}/corvanel-export-bench.XXXXXX")
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

now_us_into() { local t=${EPOCHREALTIME/[.,]/}; printf -v "$1" '%d' $(( 10#$t )); }

# One folder attachment holding the 500 files, sent with the session.
data="$work/data"
chat=chat_bench
folder="$data/attachments/$chat/att_bench/corpus"
mkdir -p "$folder" "$data/chats"
per_file=$(( total_bytes / file_count ))
for n in $(seq "$file_count"); do
  size=$per_file
  [ "$n" -eq "$file_count" ] && size=$(( total_bytes - per_file * (file_count - 1) ))
  head -c "$size" /dev/urandom >"$folder/$(printf 'part-%03d.bin' "$n")"
done
cat >"$data/chats/$chat.json" <<JSON
{"id": "$chat", "title": "Export bench", "messages": [],
 "attachments": [{"id": "att_bench", "name": "corpus", "kind": "folder", "size": $total_bytes,
                  "fileCount": $file_count, "sent": true, "path": "att_bench/corpus"}]}
JSON
cat "$folder"/* >/dev/null  # into the page cache for both

token=$("$server_bin" --data-dir "$data" --add-device bench | grep -o 'cvd_[0-9a-f]\{64\}')
port=$(( 20000 + RANDOM % 20000 ))
fifo="$work/out"
mkfifo "$fifo"
NO_COLOR=1 "$server_bin" --data-dir "$data" --host 127.0.0.1 --port "$port" >"$fifo" 2>/dev/null &
server_pid=$!
exec 3<"$fifo"
ready=""
while IFS= read -r -t 20 line <&3; do
  if [ "$line" = "  stop:      Ctrl-C" ]; then ready=1; break; fi
done
[ -n "$ready" ] || { echo "no banner within 20 s" >&2; exit 1; }
cat <&3 >/dev/null &
sleep 1
idle_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")
idle_hwm_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")

export_us=()
zip_us=()
export_bytes=0
for _ in $(seq "$runs"); do
  now_us_into begin
  export_bytes=$(curl -sS --fail -o /dev/null -w '%{size_download}' -H "Authorization: Bearer $token" \
    "http://127.0.0.1:$port/api/chats/$chat/markdown")
  now_us_into end
  export_us+=($(( end - begin )))

  now_us_into begin
  (cd "$(dirname "$folder")" && zip -0 -r -q - corpus | cat >/dev/null)
  now_us_into end
  zip_us+=($(( end - begin )))
done
peak_kb=$(awk '/^VmHWM:/ { print $2 }' "/proc/$server_pid/status")

median() { printf '%s\n' "$@" | sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }
export_median=$(median "${export_us[@]}")
zip_median=$(median "${zip_us[@]}")
echo "files: $file_count, $total_bytes bytes; archive $export_bytes bytes; runs: $runs"
echo "export (curl to /dev/null): median $(( export_median / 1000 )) ms, all: $(printf '%s ' "${export_us[@]}")us"
echo "zip -0 -r to a pipe:        median $(( zip_median / 1000 )) ms, all: $(printf '%s ' "${zip_us[@]}")us"
awk -v e="$export_median" -v z="$zip_median" 'BEGIN { printf "ratio export/zip: %.2f (goal <= 1)\n", e / z }'
echo "server memory: idle VmRSS $(( idle_kb / 1024 )) MB (peak before $(( idle_hwm_kb / 1024 )) MB), peak VmHWM $(( peak_kb / 1024 )) MB, above idle $(( (peak_kb - idle_kb) / 1024 )) MB (goal < 64)"
