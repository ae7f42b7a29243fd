// App-event peer: the `eventsource` package on GET /api/events with a bearer token. Once the
// stream is open it sends the given request (so the event it causes comes after the
// subscription), then collects event names until `until` arrives or the time runs out.
// Input file: {"url", "token", "request": {"method", "url", "body"}, "until", "timeoutMs"}.
// Output: {"opened": bool, "requestStatus": number or null, "events": [name...]}.
import { readFileSync } from 'node:fs';
import { EventSource } from 'eventsource';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const authorized = (url, init) => {
  const headers = new Headers(init?.headers);
  headers.set('Authorization', `Bearer ${input.token}`);
  return fetch(url, { ...init, headers });
};

const result = { opened: false, requestStatus: null, events: [] };
const source = new EventSource(input.url, { fetch: authorized });
const finish = () => {
  source.close();
  process.stdout.write(JSON.stringify(result));
  process.exit(0);
};
const timer = setTimeout(finish, input.timeoutMs ?? 10000);

const names = ['chats-changed', 'record-changed', 'jobs-changed', 'turn-started', 'turn-settled', 'settings-changed'];
for (const name of names) {
  source.addEventListener(name, () => {
    result.events.push(name);
    if (name === input.until) {
      clearTimeout(timer);
      finish();
    }
  });
}
source.onopen = async () => {
  result.opened = true;
  const { method, url, body } = input.request;
  const response = await authorized(url, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  result.requestStatus = response.status;
};
