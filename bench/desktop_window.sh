#!/usr/bin/env bash
# The desktop window under Xvfb: launch to first paint, a bridge round trip (set_zoom, 200
# calls), and the program's own resident memory once idle (WebKit's web and network processes
# are separate processes and reported apart; the shared libraries' pages, most of them Mesa's
# software renderer under Xvfb, apart too). Three rounds.
set -euo pipefail
build="${CORVANEL_BUILD_DIR:-build-bench}"
root="$(cd "$(dirname "$0")/.." && pwd)"
program="$root/$build/src/corvanel"
[ -x "$program" ] || program="$build/src/corvanel"
if ! command -v Xvfb >/dev/null || ! command -v dbus-run-session >/dev/null; then
  echo "desktop_window: Xvfb or dbus-run-session missing; skipped"; exit 0
fi
work="$(mktemp -d)"
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT
mkdir -p "$work/ui" "$work/fb"
cp "$root/bench/desktop_window.html" "$work/ui/index.html"
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
echo "window.reportTo = 'http://127.0.0.1:$port/';" > "$work/ui/report-to.js"
python3 - "$port" "$work" <<'PY' &
import http.server, sys, os
port, work = int(sys.argv[1]), sys.argv[2]
class H(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get('Content-Length', 0)))
        tmp = os.path.join(work, 'report.tmp'); open(tmp, 'wb').write(body); os.rename(tmp, os.path.join(work, 'report.json'))
        self.send_response(204); self.end_headers()
    def log_message(self, *a): pass
http.server.HTTPServer(('127.0.0.1', port), H).serve_forever()
PY
Xvfb -displayfd 3 -nolisten tcp -screen 0 1280x900x24 -fbdir "$work/fb" 3>"$work/display" 2>/dev/null &
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
display=":$(head -n1 "$work/display")"
for round in 1 2 3; do
  rm -rf "$work/home" "$work/report.json"; mkdir -p "$work/home"
  start=$(python3 -c 'import time; print(time.time()*1000)')
  env DISPLAY="$display" HOME="$work/home" XDG_DATA_HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" \
    XDG_CACHE_HOME="$work/home/.cache" NO_AT_BRIDGE=1 ${BENCH_EXTRA_ENV:-} CORVANEL_UI_DIST="$work/ui" \
    dbus-run-session --config-file="$root/tests/fixtures/desktop/session-bus.conf" -- "$program" 2>/dev/null &
  session=$!
  for _ in $(seq 300); do [ -e "$work/report.json" ] && break; sleep 0.05; done
  [ -e "$work/report.json" ] || { echo "desktop_window: the window sent no report within 15 s ($program)"; exit 1; }
  sleep 2
  # This round's program and its own web view's processes only: others may run on the machine.
  pid=$(pgrep -n -x -P "$session" corvanel || true)
  rss_kb=$( [ -n "$pid" ] && awk '/VmRSS/ {print $2}' /proc/$pid/status || echo 0)
  anon_kb=$( [ -n "$pid" ] && awk '/RssAnon/ {print $2}' /proc/$pid/status || echo 0)
  web_kb=$( [ -n "$pid" ] && for p in $(pgrep -P "$pid" -f 'WebKit(Web|Network)Process'); do awk '/VmRSS/ {print $2}' /proc/$p/status; done | awk '{s+=$1} END {print s+0}' || echo 0)
  python3 - "$work/report.json" "$start" "$rss_kb" "$web_kb" "$round" "$anon_kb" <<'PY'
import json, sys
r = json.load(open(sys.argv[1])); start = float(sys.argv[2])
print(f"round {sys.argv[5]}: launch to first paint {r['firstPaint'] - start:.0f} ms (goal < 800), "
      f"bridge round trip median {r['tripMedianMs']:.2f} ms p99 {r['tripP99Ms']:.2f} ms (goal < 5), "
      f"program {int(sys.argv[6]) / 1024:.1f} MB of its own idle (goal < 80; resident with shared libraries "
      f"{int(sys.argv[3]) / 1024:.1f} MB; WebKit's processes {int(sys.argv[4]) / 1024:.1f} MB)")
PY
  [ -n "$pid" ] && kill -TERM "$pid"
  wait "$session" || true
done
