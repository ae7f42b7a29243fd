// PDF peer: pdf.js (legacy build) on each file: its page count, every page's size in points as
// drawn (rotation applied) and the number of images each page paints (forms included, as pdf.js
// flattens them). Input file: {"files": [path...]}.
// Output: {"documents": [{"pages": n, "sizes": [[w, h]...], "images": [n...]} or {"error": text}...]}.
import { readFileSync } from 'node:fs';
import { getDocument, OPS } from 'pdfjs-dist/legacy/build/pdf.mjs';

const imageOps = new Set([OPS.paintImageXObject, OPS.paintInlineImageXObject, OPS.paintImageMaskXObject,
  OPS.paintImageXObjectRepeat, OPS.paintImageMaskXObjectRepeat, OPS.paintSolidColorImageMask,
  OPS.paintInlineImageXObjectGroup, OPS.paintImageMaskXObjectGroup]);

async function describe(path) {
  const data = new Uint8Array(readFileSync(path));
  const document = await getDocument({ data, verbosity: 0, isEvalSupported: false }).promise;
  const sizes = [];
  const images = [];
  for (let n = 1; n <= document.numPages; n++) {
    const page = await document.getPage(n);
    const viewport = page.getViewport({ scale: 1 });
    sizes.push([viewport.width, viewport.height]);
    const list = await page.getOperatorList();
    images.push(list.fnArray.filter((op) => imageOps.has(op)).length);
    page.cleanup();
  }
  await document.destroy();
  return { pages: document.numPages, sizes, images };
}

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const documents = [];
for (const file of input.files) {
  try {
    documents.push(await describe(file));
  } catch (error) {
    documents.push({ error: String(error) });
  }
}
process.stdout.write(JSON.stringify({ documents }));
