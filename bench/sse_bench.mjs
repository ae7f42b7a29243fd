// The eventsource-parser npm package over the same recorded stream and the same chunk cuts
// as bench/sse_bench.cpp, which runs this script and compares the two.
//   node sse_bench.mjs <stream file> <cuts file: one chunk length per line> <rounds>
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/peers/package.json'));
const { createParser } = require('eventsource-parser');

const [file, cutsFile, roundsText] = process.argv.slice(2);
const bytes = readFileSync(file);
const cuts = readFileSync(cutsFile, 'utf8').trim().split('\n').map(Number);
const rounds = Number(roundsText || 3);
const decoder = new TextDecoder();

let best = Infinity;
let events = 0;
for (let round = 0; round < rounds; ++round) {
  let count = 0;
  const parser = createParser({ onEvent: () => { ++count; } });
  const streamDecoder = new TextDecoder();
  const start = process.hrtime.bigint();
  let at = 0;
  for (const n of cuts) {
    parser.feed(streamDecoder.decode(bytes.subarray(at, at + n), { stream: true }));
    at += n;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  best = Math.min(best, seconds);
  events = count;
}
void decoder;
console.log(JSON.stringify({ seconds: best, events }));
