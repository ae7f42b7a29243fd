// Follows the server's application event stream with the `eventsource` package (the browser
// EventSource as npm ships it) and records the named events it parses, so the tests can see
// what a browser would receive.
//   node eventsource_peer.mjs <input.json>
// Input: {"url", "token", "events": [names to listen for], "readyFile", "logFile", "stopFile",
// "limitMs"}. Writes readyFile once the stream is open, appends one JSON line per event to
// logFile as it arrives, and ends when stopFile appears (or after limitMs), printing
// {"events": [{"type", "data"}], "errors": n} with each event's data parsed as JSON.
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { EventSource } from 'eventsource';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const events = [];
let errors = 0;

const source = new EventSource(input.url, {
  fetch: (url, init) => fetch(url, { ...init, headers: { ...init.headers, Authorization: `Bearer ${input.token}` } }),
});
source.onopen = () => writeFileSync(input.readyFile, 'open');
source.onerror = () => { errors += 1; };
for (const name of input.events) {
  source.addEventListener(name, (event) => {
    let data;
    try {
      data = JSON.parse(event.data);
    } catch {
      data = { unparsed: event.data };
    }
    const row = { type: event.type, data };
    events.push(row);
    appendFileSync(input.logFile, `${JSON.stringify(row)}\n`);
  });
}

const started = Date.now();
const timer = setInterval(() => {
  if (existsSync(input.stopFile) || Date.now() - started > input.limitMs) {
    clearInterval(timer);
    source.close();
    process.stdout.write(JSON.stringify({ events, errors }));
  }
}, 20);
