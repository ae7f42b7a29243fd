// Readability peer: @mozilla/readability on jsdom, with its default settings, on each page.
// Input file: {"pages": [{"html": text, "url": text}...]}.
// Output: {"articles": [{"title", "text"} (text: white space runs joined by one space, trimmed),
// or null when Readability finds no article...]}.
import { readFileSync } from 'node:fs';
import { JSDOM } from 'jsdom';
import { Readability } from '@mozilla/readability';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const articles = input.pages.map(({ html, url }) => {
  const dom = new JSDOM(html, { url });
  const article = new Readability(dom.window.document).parse();
  if (article === null) return null;
  return { title: article.title, text: article.textContent.replace(/\s+/g, ' ').trim() };
});
process.stdout.write(JSON.stringify({ articles }));
