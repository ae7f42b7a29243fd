// The learner's side of bench/serve_chat_latency_bench.cpp, which runs it and sums up what it
// prints: points the server's custom OpenAI-compatible endpoint and strong model at the
// scripted model, then into every chat sends `posts` messages one after the other, as a
// learner does: each with POST /api/chat (a kept-alive connection), then the chat's stream
// read with the `eventsource` package until the turn's "done" before the next is sent. Times
// the POST's answer and the first "message-update" that carries the reply's text, both from
// the moment the POST is sent; the chat's first message (one the server has not read yet) is
// counted apart from the ones that follow it.
//   node serve_chat_latency.mjs <port> <device token> <model base url> <model id> "<size>:<posts>:<id>,<id>... ..."
import http from 'node:http';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/peers/package.json'));
const { EventSource } = require('eventsource');

const [port, token, baseUrl, modelId, setsText] = process.argv.slice(2);
// With BENCH_STAGES: "STAGE <steady-clock microseconds> <what>" lines.
const stage = process.env.BENCH_STAGES
  ? (what) => console.log(`STAGE ${process.hrtime.bigint() / 1000n} ${what}`)
  : () => {};
const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
const origin = `http://127.0.0.1:${port}`;

function call(method, target, body, headers = {}) {
  return new Promise((resolve, reject) => {
    const text = body === undefined ? '' : JSON.stringify(body);
    const request = http.request(`${origin}${target}`, {
      method,
      agent,
      headers: {
        Authorization: `Bearer ${token}`,
        ...(body === undefined ? {} : { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) }),
        ...headers,
      },
    }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({ status: response.statusCode, headers: response.headers, body: Buffer.concat(chunks).toString() }));
    });
    request.on('error', reject);
    request.end(text);
  });
}

function expectOk(what, response) {
  if (response.status !== 200) throw new Error(`${what} answered ${response.status}: ${response.body}`);
}

// The chat's stream until "done"; resolves with the time its first reply text arrived.
function follow(chatId) {
  return new Promise((resolve, reject) => {
    let first = null;
    const source = new EventSource(`${origin}/api/chats/${chatId}/stream`, {
      fetch: (input, init) => fetch(input, { ...init, headers: { ...init.headers, Authorization: `Bearer ${token}` } }),
    });
    // The reply's text comes in updates, or whole in the appended message when the step ended
    // before the stream was open.
    const onText = (event) => {
      if (first === null && event.data.includes('Light')) {
        first = performance.now();
        stage('client.first_text');
      }
    };
    source.addEventListener('message-update', onText);
    source.addEventListener('message', onText);
    const finish = () => {
      source.close();
      if (first === null) reject(new Error(`no reply text on ${chatId}'s stream`));
      else resolve(first);
    };
    source.addEventListener('done', finish);
    source.addEventListener('turn-settled', finish);
    source.addEventListener('error', (event) => {
      if (event.data) {
        source.close();
        reject(new Error(`${chatId}: ${event.data}`));
      }
    });
  });
}

const view = await call('GET', '/api/custom-provider');
expectOk('GET /api/custom-provider', view);
expectOk('POST /api/custom-provider', await call('POST', '/api/custom-provider', { baseUrl, authMode: 'keyless' },
  { 'If-Match': view.headers.etag || '' }));
// Chats of up to 2,000 messages (some 350,000 estimated tokens) on a window of a million: no
// admission here waits for a summary, and no step is held back as past the window.
expectOk('PATCH /api/custom-provider',
  await call('PATCH', '/api/custom-provider', { overrides: { [modelId]: { context: 1000000 } } }));
expectOk('PUT /api/settings/models',
  await call('PUT', '/api/settings/models', { strong: { model: { provider: 'openai-compat', id: modelId } } }));

// The client's own first connection and stream (its fetch starts cold) before anything is timed.
await new Promise((resolve) => {
  const source = new EventSource(`${origin}/api/chats/warm-up/stream`, {
    fetch: (input, init) => fetch(input, { ...init, headers: { ...init.headers, Authorization: `Bearer ${token}` } }),
  });
  const done = () => { source.close(); resolve(); };
  source.addEventListener('turn-settled', done);
  source.onerror = done;
});

// Sent again after a short wait while the chat's last turn still ends (its "done" is sent just
// after the claim is released, so this is rare); only the post that is taken is timed.
async function postMessage(chatId) {
  for (let attempt = 0; ; ++attempt) {
    stage('client.post');
    const start = performance.now();
    const answer = await call('POST', '/api/chat', { chatId, input: { type: 'text', text: 'And what is light?' } });
    const answered = performance.now();
    if (answer.status === 409 && attempt < 100) {
      await new Promise((resolve) => setTimeout(resolve, 5));
      continue;
    }
    stage('client.answered');
    expectOk('POST /api/chat', answer);
    return { start, answered };
  }
}

// Two lines per chat size: "SAMPLES <size> first|next <POST ms,...> <first text ms,...>".
// The chats of every size take turns, one message each, so that a machine whose load changes
// meanwhile weighs on each size alike.
const sets = setsText.trim().split(/\s+/).map((set) => {
  const [size, postsText, idList] = set.split(':');
  return { size, posts: Number(postsText), ids: idList.split(','),
           samples: { first: { posts: [], firsts: [] }, next: { posts: [], firsts: [] } } };
});
const rounds = Math.max(...sets.map((set) => set.ids.length));
const posts = Math.max(...sets.map((set) => set.posts));
for (let round = 0; round < rounds; ++round) {
  for (let n = 0; n < posts; ++n) {
    for (const set of sets) {
      if (round >= set.ids.length || n >= set.posts) continue;
      const chatId = set.ids[round];
      const { start, answered } = await postMessage(chatId);
      const first = await follow(chatId);
      const into = n === 0 ? set.samples.first : set.samples.next;
      into.posts.push((answered - start).toFixed(3));
      into.firsts.push((first - start).toFixed(3));
    }
  }
}
for (const { size, samples } of sets) {
  for (const kind of ['first', 'next']) {
    if (samples[kind].posts.length === 0) continue;
    console.log(`SAMPLES ${size} ${kind} ${samples[kind].posts.join(',')} ${samples[kind].firsts.join(',')}`);
  }
}
agent.destroy();
