// KaTeX peer: parses each formula as KaTeX 0.16 does for the page (with the mhchem extension for
// \ce and \pu), with throwOnError, and lists those it refuses. Input file: {"formulas": [latex, ...]}.
// Output: {"version", "failures": [{"formula", "message"}]}.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const katex = require('katex');
require('katex/contrib/mhchem');
const { formulas } = JSON.parse(readFileSync(process.argv[2], 'utf8'));

const failures = [];
for (const formula of formulas) {
  const latex = typeof formula === 'string' ? formula : formula.latex;
  const displayMode = typeof formula === 'string' ? false : Boolean(formula.display);
  try {
    katex.renderToString(latex, { throwOnError: true, strict: 'ignore', displayMode });
  } catch (e) {
    failures.push({ formula, message: String(e.message) });
  }
}
process.stdout.write(JSON.stringify({ version: katex.version, failures }));
