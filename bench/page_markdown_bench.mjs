// @mozilla/readability on jsdom over the pages bench/page_markdown_bench.cpp wrote, which runs
// this script: each page parsed into a DOM and its article extracted.
//   node page_markdown_bench.mjs <folder of page*.html> <rounds>
import { readFileSync, readdirSync } from 'node:fs';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import path from 'node:path';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../tests/peers/package.json'));
const { JSDOM } = require('jsdom');
const { Readability } = require('@mozilla/readability');

const [folder, roundsText] = process.argv.slice(2);
const pages = readdirSync(folder).filter((name) => name.endsWith('.html')).sort()
  .map((name) => readFileSync(path.join(folder, name), 'utf8'));
const rounds = Number(roundsText || 3);
let best = Infinity;
for (let round = 0; round < rounds; ++round) {
  const start = process.hrtime.bigint();
  pages.forEach((html, i) => {
    const dom = new JSDOM(html, { url: `https://example.com/post/${i}` });
    new Readability(dom.window.document).parse();
  });
  best = Math.min(best, Number(process.hrtime.bigint() - start) / 1e9);
}
process.stdout.write(JSON.stringify({ perSecond: pages.length / best }) + '\n');
