// URL peer: Node's WHATWG URL on each case, the reference resolved against the base when one is
// given. Input file: {"cases": [{"base": text or null, "reference": text}...]}.
// Output: {"hrefs": [href, or null when it does not parse...]}.
import { readFileSync } from 'node:fs';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const hrefs = input.cases.map(({ base, reference }) => {
  try {
    return (base === null ? new URL(reference) : new URL(reference, base)).href;
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify({ hrefs }));
