// Anchor peer: Node's own UTF-16 strings find each annotation anchor again, and
// Buffer.byteLength turns the offsets into UTF-8 byte offsets. Input file:
// {"cases": [{"text", "quote", "prefix", "suffix", "start", "end"}...]}.
// Output: {"results": [{"range": [start, end] or null, "bytes": [start, end] or null}...]}.
import { readFileSync } from 'node:fs';

// The stored offsets when they still frame the quote; else, of every occurrence (overlaps
// included), the one whose surroundings match the prefix and suffix best, then the nearest to
// the stored start, then the earliest.
function locate(text, { quote, prefix, suffix, start, end }) {
  if (quote.length === 0) return [0, 0];
  if (start <= end && end <= text.length && end - start === quote.length && text.slice(start, end) === quote) {
    return [start, end];
  }
  if (text.length < quote.length) return null;
  const hits = [];
  for (let at = text.indexOf(quote); at !== -1; at = text.indexOf(quote, at + 1)) hits.push(at);
  if (hits.length === 0) return null;
  const score = (at) => {
    let s = 0;
    for (let n = 1; n <= Math.min(prefix.length, at) && text[at - n] === prefix[prefix.length - n]; n++) s++;
    const after = at + quote.length;
    for (let n = 0; n < Math.min(suffix.length, text.length - after) && text[after + n] === suffix[n]; n++) s++;
    return s;
  };
  let best = hits[0];
  let bestScore = score(best);
  for (const at of hits) {
    const s = score(at);
    if (s > bestScore || (s === bestScore && Math.abs(at - start) < Math.abs(best - start))) {
      best = at;
      bestScore = s;
    }
  }
  return [best, best + quote.length];
}

// The UTF-8 byte offset of a UTF-16 offset; null inside a surrogate pair or past the end.
function byteOffset(text, units) {
  if (units > text.length) return null;
  if (units > 0 && units < text.length) {
    const before = text.charCodeAt(units - 1);
    const at = text.charCodeAt(units);
    if (before >= 0xd800 && before <= 0xdbff && at >= 0xdc00 && at <= 0xdfff) return null;
  }
  return Buffer.byteLength(text.slice(0, units), 'utf8');
}

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const results = input.cases.map((c) => {
  const range = locate(c.text, c);
  if (range === null) return { range: null, bytes: null };
  const start = byteOffset(c.text, range[0]);
  const end = byteOffset(c.text, range[1]);
  return { range, bytes: start === null || end === null ? null : [start, end] };
});
process.stdout.write(JSON.stringify({ results }));
