#!/usr/bin/env bash
# Server start-up: the time from starting corvanel_serve until its banner is printed, on a fresh
# data folder and on one holding 500 sessions (goal: under 15 ms on both), the processor time
# its threads took by then (which a busy machine inflates less than the wall time), the shared
# libraries loaded by then, and the resident memory (VmRSS) once idle (goal: under 20 MB).
# Prints the median and the worst of BENCH_RUNS runs of each. Binds 127.0.0.1 only.
# The reference, measured in the same runs, is the same program refusing a bad command line
# (loading and ending the process without starting a server), so that a loaded machine shows.
# BENCH_SERVER=<program> measures that program instead of building this tree's (before/after).
set -euo pipefail
source "$(dirname "$0")/../scripts/env.sh"

runs=${BENCH_RUNS:-10}
idle_seconds=${BENCH_IDLE_SECONDS:-1}
session_count=500

server_bin=${BENCH_SERVER:-}
if [ -z "$server_bin" ]; then
  cmake --build "$build_dir" -j "$jobs" --target corvanel_serve >/dev/null
  server_bin="$build_dir/src/corvanel_serve"
fi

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

# Microseconds from bash itself, into the variable named: a `date` process or a subshell per
# reading would add its own start to every figure.
now_us_into() { local t=${EPOCHREALTIME/[.,]/}; printf -v "$1" '%d' $(( 10#$t )); }

# A learner's folder: sessions made from the stored-session sample, each under its own id.
filled="$work/filled"
mkdir -p "$filled/chats"
sample="$root/tests/store/golden/session_full.json"
for n in $(seq "$session_count"); do
  id=$(printf 'chat_%032x' "$n")
  sed "s/\"chat_full\"/\"$id\"/" "$sample" >"$filled/chats/$id.json"
done

# The processor time of the threads of process $2 (the scheduler's nanosecond counts), in
# microseconds, into the variable named $1, read with bash's own builtins: a cat and awk
# started for it took two to three milliseconds, during which the server ran on past its
# banner and its later work was counted as work before it.
cpu_us_into() {
  local task run rest ns=0
  for task in /proc/"$2"/task/*/schedstat; do
    read -r run rest <"$task" && ns=$(( ns + run ))
  done
  printf -v "$1" '%d' $(( ns / 1000 ))
}

# One start: sets start_us (start to banner), cpu_us (processor time of its threads at the
# banner, from the scheduler's nanosecond counts), libraries (shared objects mapped at the
# banner) and rss_kb (idle resident memory), then stops the server.
start_once() {
  # Below the system's ephemeral ports (32768 up): one that another program's connection
  # holds refuses the bind, and ended one run in twenty on a busy machine.
  local data=$1 fifo="$work/out" port=$(( 20000 + RANDOM % 12000 ))
  rm -f "$fifo"
  mkfifo "$fifo"
  local begin ready="" line
  now_us_into begin
  NO_COLOR=1 "$server_bin" --data-dir "$data" --host 127.0.0.1 --port "$port" >"$fifo" 2>/dev/null &
  server_pid=$!
  exec 3<"$fifo"
  while IFS= read -r -t 10 line <&3; do
    if [ "$line" = "  stop:      Ctrl-C" ]; then now_us_into ready; break; fi
  done
  if [ -z "$ready" ]; then echo "no banner within 10 s ($data)" >&2; exit 1; fi
  cpu_us_into cpu_us "$server_pid"
  libraries=$(awk '$6 ~ /\.so/ { print $6 }' "/proc/$server_pid/maps" | sort -u | wc -l)
  cat <&3 >/dev/null &  # keeps the server's later log lines flowing

  sleep "$idle_seconds"
  rss_kb=$(awk '/^VmRSS:/ { print $2 }' "/proc/$server_pid/status")

  kill -INT "$server_pid"
  wait "$server_pid"
  server_pid=""
  exec 3<&-
  start_us=$(( ready - begin ))
}

fresh_starts=()
filled_starts=()
fresh_cpu=()
filled_cpu=()
references=()
memories=()
for run in $(seq "$runs"); do
  start_once "$work/data-$run"
  fresh_starts+=("$start_us")
  fresh_cpu+=("$cpu_us")
  memories+=("$rss_kb")
  fresh_libraries=$libraries

  start_once "$filled"
  filled_starts+=("$start_us")
  filled_cpu+=("$cpu_us")
  filled_libraries=$libraries

  now_us_into begin
  "$server_bin" --port 0 2>/dev/null || true
  now_us_into end
  references+=($(( end - begin )))
done

median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
worst() { printf '%s\n' "$@" | sort -n | tail -n 1; }
ms() { printf '%d.%03d ms' $(( $1 / 1000 )) $(( $1 % 1000 )); }

printf 'start to banner, fresh folder: median %s, worst %s (goal < 15 ms) over %d runs\n' \
  "$(ms "$(median "${fresh_starts[@]}")")" "$(ms "$(worst "${fresh_starts[@]}")")" "$runs"
printf '  processor time by the banner: median %s; %d shared libraries loaded\n' \
  "$(ms "$(median "${fresh_cpu[@]}")")" "$fresh_libraries"
printf 'start to banner, %d sessions: median %s, worst %s (goal < 15 ms) over %d runs\n' \
  "$session_count" "$(ms "$(median "${filled_starts[@]}")")" "$(ms "$(worst "${filled_starts[@]}")")" "$runs"
printf '  processor time by the banner: median %s; %d shared libraries loaded\n' \
  "$(ms "$(median "${filled_cpu[@]}")")" "$filled_libraries"
printf 'reference (the program refusing its command line): median %s\n' "$(ms "$(median "${references[@]}")")"
rss_median=$(median "${memories[@]}")
rss_worst=$(worst "${memories[@]}")
printf 'idle resident memory: median %d.%01d MB, worst %d.%01d MB (goal < 20 MB)\n' \
  $(( rss_median / 1024 )) $(( rss_median % 1024 * 10 / 1024 )) $(( rss_worst / 1024 )) $(( rss_worst % 1024 * 10 / 1024 ))
