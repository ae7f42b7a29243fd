// KaTeX peer: parses each formula as KaTeX 0.16 does for the page, with throwOnError, and lists
// those it refuses. Input file: {"formulas": [latex, ...]}.
// Output: {"version", "failures": [{"formula", "message"}]}.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const katex = require('katex');
const { formulas } = JSON.parse(readFileSync(process.argv[2], 'utf8'));

const failures = [];
for (const formula of formulas) {
  try {
    katex.renderToString(formula, { throwOnError: true, strict: 'ignore' });
  } catch (e) {
    failures.push({ formula, message: String(e.message) });
  }
}
process.stdout.write(JSON.stringify({ version: katex.version, failures }));
