// KaTeX peer: lists the control sequences KaTeX knows whose names begin with one of the given
// letters. Candidates are the "\name" string literals of the katex bundle (its symbol, function
// and macro tables); a candidate counts when KaTeX, in math or in text mode, does not answer
// it with "Undefined control sequence" (a missing argument is another error: the command exists).
// Input file: {"initials": "nt"}. Output: {"version", "commands": [sorted names]}.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const katex = require('katex');
const bundle = readFileSync(require.resolve('katex'), 'utf8');
const { initials } = JSON.parse(readFileSync(process.argv[2], 'utf8'));

const candidates = new Set();
for (const match of bundle.matchAll(/["']\\\\([A-Za-z]+)["']/g)) {
  if (initials.includes(match[1][0])) candidates.add(match[1]);
}

function known(name) {
  for (const source of [`\\${name}`, `\\text{\\${name}}`]) {
    try {
      katex.renderToString(source, { throwOnError: true, strict: 'ignore' });
      return true;
    } catch (e) {
      if (!/Undefined control sequence/.test(e.message)) return true;
    }
  }
  return false;
}

const commands = [...candidates].filter(known).sort();
process.stdout.write(JSON.stringify({ version: katex.version, commands }));
