// Sandbox peer: Chromium, driven by puppeteer-core, opens attachment addresses of the real
// server with the device's bearer token and reports each page's title once it has loaded. A
// page whose script ran would have set its own title.
// Input file: {"chromium": path, "base": "http://127.0.0.1:<port>", "token", "paths": [targets]}.
// Output: {"pages": [{"path", "status", "title", "csp"}...], "error": text or null}.
import { readFileSync } from 'node:fs';
import puppeteer from 'puppeteer-core';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const pages = [];
let error = null;
let browser;
try {
  browser = await puppeteer.launch({
    executablePath: input.chromium,
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run'],
  });
  for (const path of input.paths) {
    const page = await browser.newPage();
    await page.setExtraHTTPHeaders({ Authorization: `Bearer ${input.token}` });
    const response = await page.goto(input.base + path, { waitUntil: 'load', timeout: 15000 });
    // Give a script that would run a moment to do so.
    await new Promise((resolve) => setTimeout(resolve, 300));
    const title = await page.evaluate(() => document.title).catch(() => null);
    pages.push({
      path,
      status: response ? response.status() : 0,
      title,
      csp: response ? response.headers()['content-security-policy'] ?? null : null,
    });
    await page.close();
  }
} catch (caught) {
  error = String(caught && caught.message ? caught.message : caught);
} finally {
  if (browser) await browser.close();
}
process.stdout.write(JSON.stringify({ pages, error }));
