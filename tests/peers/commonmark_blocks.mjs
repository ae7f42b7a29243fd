// CommonMark peer: reads the examples of the named sections of the CommonMark specification
// (commonmark-spec), or the given texts, with the reference reader (commonmark.js) and prints
// each one's block structure: which blocks, their nesting, list kind and start number, and the
// text each holds (its inline text, links without their destinations; a code block's lines).
// Input file: {"sections": [name, ...], "texts": [markdown, ...]}.
// Output: {"reader", "spec", "examples": [{"number", "section", "markdown", "blocks"}], "texts": [blocks]}.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const commonmark = require('commonmark');
const spec = require('commonmark-spec');
const version = (name) => JSON.parse(readFileSync(require.resolve(`${name}`).replace(/(node_modules\/[^/]+)\/.*$/, '$1/package.json'), 'utf8')).version;
const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));

function inlineText(node) {
  let out = '';
  const walker = node.walker();
  for (let event = walker.next(); event; event = walker.next()) {
    if (!event.entering) continue;
    const n = event.node;
    if (n.type === 'text' || n.type === 'code' || n.type === 'html_inline') out += n.literal;
    else if (n.type === 'softbreak' || n.type === 'linebreak') out += ' ';
  }
  return out;
}

function children(node) {
  const out = [];
  for (let c = node.firstChild; c; c = c.next) out.push(block(c));
  return out;
}

function block(n) {
  switch (n.type) {
    case 'paragraph': return { t: 'p', text: inlineText(n) };
    case 'heading': return { t: 'h', text: inlineText(n) };
    case 'code_block': return { t: 'code', text: n.literal };
    case 'html_block': return { t: 'p', text: n.literal };
    case 'thematic_break': return { t: 'hr' };
    case 'block_quote': return { t: 'quote', c: children(n) };
    case 'list': {
      const ordered = n.listType === 'ordered';
      return { t: 'list', ordered, start: ordered ? n.listStart : 1, items: children(n).map((item) => item.c) };
    }
    case 'item': return { t: 'item', c: children(n) };
    default: return { t: n.type };
  }
}

const reader = new commonmark.Parser();
const structure = (markdown) => children(reader.parse(markdown));
const sections = new Set(input.sections ?? []);
const examples = spec.tests.filter((e) => sections.has(e.section))
  .map((e) => ({ number: e.number, section: e.section, markdown: e.markdown, blocks: structure(e.markdown) }));
const texts = (input.texts ?? []).map(structure);
process.stdout.write(JSON.stringify({ reader: version('commonmark'), spec: version('commonmark-spec'), examples, texts }));
