// Application event stream peer: the eventsource package follows GET /api/events with the
// caller's bearer token, as the page does. Once the stream is open it posts each of `aborts`
// to /api/activity/abort, then collects event names until `until` arrives or `limitMs` passes.
// Input file: {"base": "http://127.0.0.1:<port>", "token": text, "aborts": [{"kind", "id"}...],
// "until": event name, "limitMs": number}.
// Output: {"opened": bool, "abortStatuses": [status...], "events": [name...], "error": text or null}.
import { readFileSync } from 'node:fs';
import { EventSource } from 'eventsource';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const auth = { Authorization: `Bearer ${input.token}` };
const result = { opened: false, abortStatuses: [], events: [], error: null };

const source = new EventSource(`${input.base}/api/events`, {
  fetch: (url, init) => fetch(url, { ...init, headers: { ...init.headers, ...auth } }),
});

function finish() {
  source.close();
  process.stdout.write(JSON.stringify(result));
  process.exit(0);
}
const timer = setTimeout(finish, input.limitMs);

function record(name) {
  result.events.push(name);
  if (name === input.until) {
    clearTimeout(timer);
    finish();
  }
}
for (const name of ['activity-changed', 'jobs-changed', 'record-changed', 'chats-changed', 'turn-settled']) {
  source.addEventListener(name, () => record(name));
}
source.onerror = (error) => {
  result.error = String(error?.message ?? error);
};
source.onopen = async () => {
  result.opened = true;
  for (const abort of input.aborts) {
    const response = await fetch(`${input.base}/api/activity/abort`, {
      method: 'POST',
      headers: { ...auth, 'Content-Type': 'application/json' },
      body: JSON.stringify(abort),
    });
    result.abortStatuses.push(response.status);
  }
};
