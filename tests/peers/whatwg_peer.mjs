// WHATWG URL peer: whatwg-url's parser on each case, against the base when one is given.
// Input file: {"cases": [{"input": text, "base": text or null}...]}.
// Output: {"results": [{"href", "hostname", "port", "pathname", "search", "hash"} or null
// when the input (or its base) does not parse...]}.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const { URL } = require('whatwg-url');

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = input.cases.map(({ input: text, base }) => {
  try {
    const url = base === null ? new URL(text) : new URL(text, base);
    const { href, hostname, port, pathname, search, hash } = url;
    return { href, hostname, port, pathname, search, hash };
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify({ results }));
