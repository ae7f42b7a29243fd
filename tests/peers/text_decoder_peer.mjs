// Charset peer: Node's TextDecoder (the WHATWG Encoding Standard) on each case.
// Input file: {"cases": [{"label": text, "hex": bytes as hex}...]}.
// Output: {"texts": [decoded text, or null when the label is not one TextDecoder knows...]}.
import { readFileSync } from 'node:fs';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const texts = input.cases.map(({ label, hex }) => {
  try {
    return new TextDecoder(label).decode(Buffer.from(hex, 'hex'));
  } catch {
    return null;
  }
});
process.stdout.write(JSON.stringify({ texts }));
