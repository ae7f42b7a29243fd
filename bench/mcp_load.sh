#!/usr/bin/env bash
# MCP load on loopback: wrk posting tools/call of a no-op tool in one MCP session, against the
# system's MCP transport alone (bench/mcp_echo_main.cpp, no bearer layer) and against the MCP
# SDK's Node streamable-HTTP server with the same tool (bench/mcp_sdk_server.mjs), in one run,
# taken in turn ROUNDS times. Prints requests per second and p99 of both and the ratio (goal:
# at least 3 times the SDK's throughput). Everything listens on 127.0.0.1 only.
#   SERVER_THREADS (2), WRK_THREADS (2), CONNECTIONS (32), DURATION (10s), ROUNDS (3)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build_dir="${CORVANEL_BUILD_DIR:-$root/build}"
server_threads="${SERVER_THREADS:-2}"
wrk_threads="${WRK_THREADS:-2}"
connections="${CONNECTIONS:-32}"
duration="${DURATION:-10s}"
rounds="${ROUNDS:-3}"
command -v wrk >/dev/null || { echo "wrk is not installed (scripts/deps)"; exit 1; }
command -v node >/dev/null || { echo "node is not installed (scripts/deps)"; exit 1; }
[ -d "$root/tests/peers/node_modules/@modelcontextprotocol/sdk" ] || { echo "the npm peers are not installed (scripts/deps)"; exit 1; }
cmake --build "$build_dir" --target mcp_echo >/dev/null

source "$root/bench/loopback_ports.bash"
# The session of an initialize (its Mcp-Session-Id), after notifications/initialized.
open_session() {
  local url="$1" session
  session=$(curl -s -D - -o /dev/null -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -d '{"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"wrk","version":"1"}}}' \
    "$url" | awk 'tolower($1) == "mcp-session-id:" {print $2}' | tr -d '\r')
  curl -s -o /dev/null -H 'Content-Type: application/json' -H 'Accept: application/json, text/event-stream' \
    -H "Mcp-Session-Id: $session" -H 'MCP-Protocol-Version: 2025-06-18' \
    -d '{"jsonrpc":"2.0","method":"notifications/initialized"}' "$url"
  echo "$session"
}
# A wrk script posting tools/call in session $1.
wrk_script() {
  cat >"$tmp/call-$2.lua" <<LUA
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"noop","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
wrk.headers["Mcp-Session-Id"] = "$1"
wrk.headers["MCP-Protocol-Version"] = "2025-06-18"
LUA
  echo "$tmp/call-$2.lua"
}

ours_port=$(free_port)
"$build_dir/bench/mcp_echo" "$ours_port" "$server_threads" &
pids+=($!)
sdk_port=$(free_port)
node "$root/bench/mcp_sdk_server.mjs" "$sdk_port" &
pids+=($!)
wait_for_port "$ours_port"
wait_for_port "$sdk_port"
ours_url="http://127.0.0.1:$ours_port/mcp"
sdk_url="http://127.0.0.1:$sdk_port/mcp"
ours_script=$(wrk_script "$(open_session "$ours_url")" ours)
sdk_script=$(wrk_script "$(open_session "$sdk_url")" sdk)

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
rps() { awk '/^Requests\/sec:/ {print $2}' "$1"; }
p99() { awk '$1 == "99%" {print $2}' "$1"; }
p99_us() { p99 "$1" | awk '/ms$/ {print $0 * 1000; next} /us$/ {print $0 + 0; next} /s$/ {print $0 * 1000000}'; }
median() { awk 'NF' | sort -g | awk '{v[NR] = $1} END {print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2}'; }
run_wrk() { wrk -t "$wrk_threads" -c "$connections" -d "$duration" --latency -s "$2" "$1" >"$3"; }
wrk -t "$wrk_threads" -c "$connections" -d 2s -s "$ours_script" "$ours_url" >/dev/null
wrk -t "$wrk_threads" -c "$connections" -d 2s -s "$sdk_script" "$sdk_url" >/dev/null
for r in $(seq "$rounds"); do
  run_wrk "$ours_url" "$ours_script" "$tmp/ours-$r.txt"
  run_wrk "$sdk_url" "$sdk_script" "$tmp/sdk-$r.txt"
  printf ' round %d: corvanel %s requests/s p99 %s; sdk %s requests/s p99 %s\n' "$r" \
    "$(rps "$tmp/ours-$r.txt")" "$(p99 "$tmp/ours-$r.txt")" "$(rps "$tmp/sdk-$r.txt")" "$(p99 "$tmp/sdk-$r.txt")"
  awk '/Non-2xx|Socket errors/ {print "  " FILENAME ": " $0}' "$tmp/ours-$r.txt" "$tmp/sdk-$r.txt"
done
for side in ours sdk; do
  for r in $(seq "$rounds"); do rps "$tmp/$side-$r.txt"; echo; done | median >"$tmp/$side-rps"
  for r in $(seq "$rounds"); do p99_us "$tmp/$side-$r.txt"; echo; done | median >"$tmp/$side-p99"
done
awk -v a="$(cat "$tmp/ours-rps")" -v b="$(cat "$tmp/sdk-rps")" -v pa="$(cat "$tmp/ours-p99")" -v pb="$(cat "$tmp/sdk-p99")" -v n="$rounds" \
  'BEGIN { printf " medians of %d: corvanel %.0f requests/s, p99 %.0f us; sdk %.0f requests/s, p99 %.0f us\n", n, a, pa, b, pb
           printf "ratio corvanel/sdk: throughput %.2f (goal >= 3), p99 %.2f\n", a / b, pa / pb }'
