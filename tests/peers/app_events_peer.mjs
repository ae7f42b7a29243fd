// Application event peer: the eventsource package's EventSource follows GET /api/events with the
// device's bearer token, as the page does, and records the named events it receives until a
// stop file appears or the time runs out.
// Input file: {"url", "token", "names": [event names to listen for], "readyFile", "logFile",
// "stopFile", "limitMs"}. It creates readyFile once the stream is open and appends one JSON line
// {"name", "data"} per event to logFile as it arrives.
// Output: {"events": [{"name", "data"}...], "opened": bool, "error": text or null}, each event's
// data parsed as JSON (the raw text when it is not JSON).
import { appendFileSync, existsSync, readFileSync, writeFileSync } from 'node:fs';
import { EventSource } from 'eventsource';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const events = [];
let opened = false;
let error = null;

const source = new EventSource(input.url, {
  fetch: (url, init) =>
    fetch(url, { ...init, headers: { ...init.headers, Authorization: `Bearer ${input.token}` } }),
});
source.addEventListener('open', () => {
  opened = true;
  writeFileSync(input.readyFile, 'open');
});
source.addEventListener('error', (event) => {
  error = event.message ?? 'stream error';
});
for (const name of input.names) {
  source.addEventListener(name, (event) => {
    let data = null;
    try {
      data = JSON.parse(event.data);
    } catch {
      data = event.data;
    }
    const row = { name, data };
    events.push(row);
    appendFileSync(input.logFile, `${JSON.stringify(row)}\n`);
  });
}

const started = Date.now();
const timer = setInterval(() => {
  if (!existsSync(input.stopFile) && Date.now() - started < input.limitMs) return;
  clearInterval(timer);
  source.close();
  process.stdout.write(JSON.stringify({ events, opened, error }));
}, 20);
