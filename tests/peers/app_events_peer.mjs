// Application event peer: the eventsource package's EventSource follows GET /api/events with the
// device's bearer token and records the named events it receives, until a stop file appears.
// Input file: {"url", "token", "names": [event names to listen for], "readyFile", "stopFile",
// "limitMs"}. It creates readyFile once the stream is open.
// Output: {"events": [{"name", "data"}...], "opened": bool, "error": text or null}.
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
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
    events.push({ name, data });
  });
}

const started = Date.now();
const timer = setInterval(() => {
  if (!existsSync(input.stopFile) && Date.now() - started < input.limitMs) return;
  clearInterval(timer);
  source.close();
  process.stdout.write(JSON.stringify({ events, opened, error }));
}, 20);
