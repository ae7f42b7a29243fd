// Reads plan maps with Mermaid's own flowchart parser (the `mermaid` package pinned here).
// Input: a file (its path the first argument) holding a JSON array of map texts. Output: a JSON array of the same length, each
// {"ok": true, "nodes": [[id, text], ...], "edges": [[from, to], ...]} in Mermaid's order, or
// {"ok": false, "error": message}. Mermaid's sanitiser wants a DOM: a jsdom window stands in
// for the browser's.
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';

const dom = new JSDOM('<!DOCTYPE html><html><body></body></html>');
globalThis.window = dom.window;
globalThis.document = dom.window.document;
for (const key of ['navigator', 'Element', 'HTMLElement', 'Node', 'DOMParser', 'SVGElement']) {
  if (!(key in globalThis)) globalThis[key] = dom.window[key];
}
const { default: mermaid } = await import('mermaid');
mermaid.initialize({ startOnLoad: false });

const input = readFileSync(process.argv[2], 'utf8');
const results = [];
for (const text of JSON.parse(input)) {
  try {
    await mermaid.parse(text);
    const diagram = await mermaid.mermaidAPI.getDiagramFromText(text);
    const nodes = [...diagram.db.getVertices().values()].map((vertex) => [vertex.id, vertex.text]);
    const edges = diagram.db.getEdges().map((edge) => [edge.start, edge.end]);
    results.push({ ok: true, nodes, edges });
  } catch (error) {
    results.push({ ok: false, error: String(error?.message ?? error) });
  }
}
process.stdout.write(JSON.stringify(results));
