// whatwg-url over the same addresses as bench/web_url_bench.cpp, which runs this script.
//   node web_url_bench.mjs <addresses file: one per line> <rounds>
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/peers/package.json'));
const { URL } = require('whatwg-url');

const [file, roundsText] = process.argv.slice(2);
const addresses = readFileSync(file, 'utf8').split('\n').filter((line) => line !== '');
const rounds = Number(roundsText || 3);
const base = new URL('https://example.com/a/b/c');
let best = Infinity;
let parsed = 0;
for (let round = 0; round < rounds; ++round) {
  let ok = 0;
  const start = process.hrtime.bigint();
  for (let i = 0; i < addresses.length; ++i) {
    try { new URL(addresses[i]); ++ok; } catch {}
    if (i % 4 === 0) {
      try { new URL('../x/' + i, base); ++ok; } catch {}
    }
  }
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
  parsed = ok;
}
const count = addresses.length + Math.ceil(addresses.length / 4);
process.stdout.write(JSON.stringify({ perSecond: count / best, parsed }) + '\n');
