#!/usr/bin/env bash
# Server start-up: the time from starting corvanel_serve on a fresh data folder until its
# banner is printed (goal: under 150 ms), and its resident memory (VmRSS) once idle (goal:
# under 20 MB). Prints the median and the worst of BENCH_RUNS runs. Binds 127.0.0.1 only.
# The reference, measured in the same runs, is the same program refusing a bad command line
# (loading and ending the process without starting a server), so that a loaded machine shows.
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"

runs=${BENCH_RUNS:-10}
idle_seconds=${BENCH_IDLE_SECONDS:-1}

cmake --build "$build_dir" -j "$jobs" --target corvanel_serve >/dev/null
server_bin="$build_dir/src/corvanel_serve"

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill -INT "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  exec 3<&- 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

now_us() { echo $(( $(date +%s%N) / 1000 )); }

starts=()
references=()
memories=()
for run in $(seq "$runs"); do
  data="$work/data-$run"
  fifo="$work/out-$run"
  mkfifo "$fifo"
  port=$(( 20000 + RANDOM % 20000 ))

  begin_ready=$(now_us)
  NO_COLOR=1 "$server_bin" --data-dir "$data" --host 127.0.0.1 --port "$port" >"$fifo" 2>/dev/null &
  server_pid=$!
  exec 3<"$fifo"
  ready=""
  while IFS= read -r -t 10 line <&3; do
    if [ "$line" = "  stop:      Ctrl-C" ]; then ready=$(now_us); break; fi
  done
  if [ -z "$ready" ]; then echo "run $run: no banner within 10 s" >&2; exit 1; fi
  cat <&3 >/dev/null &  # keeps the server's later log lines flowing

  sleep "$idle_seconds"
  rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")

  kill -INT "$server_pid"
  wait "$server_pid"
  server_pid=""
  exec 3<&-

  begin=$(now_us)
  "$server_bin" --port 0 2>/dev/null || true
  references+=($(( $(now_us) - begin )))

  starts+=($(( ready - begin_ready )))
  memories+=("$rss_kb")
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
worst() { printf '%s\n' "$@" | sort -n | tail -n 1; }

start_median=$(median "${starts[@]}")
start_worst=$(worst "${starts[@]}")
reference_median=$(median "${references[@]}")
rss_median=$(median "${memories[@]}")
rss_worst=$(worst "${memories[@]}")

printf 'start to ready: median %d.%03d ms, worst %d.%03d ms (goal < 150 ms) over %d runs\n' \
  $(( start_median / 1000 )) $(( start_median % 1000 )) $(( start_worst / 1000 )) $(( start_worst % 1000 )) "$runs"
printf 'reference (the program refusing its command line): median %d.%03d ms\n' \
  $(( reference_median / 1000 )) $(( reference_median % 1000 ))
printf 'idle resident memory: median %d.%01d MB, worst %d.%01d MB (goal < 20 MB)\n' \
  $(( rss_median / 1024 )) $(( rss_median % 1024 * 10 / 1024 )) $(( rss_worst / 1024 )) $(( rss_worst % 1024 * 10 / 1024 ))
