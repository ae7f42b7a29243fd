// Scholarly request addresses by Node's URL and URLSearchParams from the same parts: the base
// without its trailing slashes, the path, then the query pairs serialised as a form. For a DOI
// address, the path segments after "works" decoded back. Input file: {"cases": [{"base": text,
// "path": text, "pairs": [[key, value]...]}...], "dois": [href...]}.
// Output: {"hrefs": [href, or null when the base does not parse...], "segments": [[segment...]...]}.
import { readFileSync } from 'node:fs';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const hrefs = input.cases.map(({ base, path, pairs }) => {
  try {
    const url = new URL(base.replace(/\/+$/, '') + path);
    if (pairs.length > 0) url.search = new URLSearchParams(pairs).toString();
    return url.href;
  } catch {
    return null;
  }
});
const segments = input.dois.map((href) => {
  const parts = new URL(href).pathname.split('/');
  return parts.slice(parts.indexOf('works') + 1).map(decodeURIComponent);
});
process.stdout.write(JSON.stringify({ hrefs, segments }));
