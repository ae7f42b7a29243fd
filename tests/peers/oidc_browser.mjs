// The learner's browser for a sign-in against oidc_peer.mjs: opens the authorization address,
// follows the account service's redirects with its cookies, and finally opens the loopback
// redirect of the sign-in.
//   node oidc_browser.mjs <input.json>     (input: {"address": "..."})
// Prints {"callbackStatus": n, "callbackBody": "...", "hops": n} or {"error": "..."}.
import { readFileSync } from 'node:fs';

const { address } = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const cookies = new Map();
let url = address;
let hops = 0;
const trail = [];
try {
  for (; hops < 20; ++hops) {
    const target = new URL(url);
    const headers = {};
    if (cookies.size) headers.cookie = [...cookies].map(([k, v]) => `${k}=${v}`).join('; ');
    const response = await fetch(url, { redirect: 'manual', headers });
    for (const line of response.headers.getSetCookie()) {
      const [pair] = line.split(';');
      const eq = pair.indexOf('=');
      cookies.set(pair.slice(0, eq).trim(), pair.slice(eq + 1).trim());
    }
    if (target.pathname === '/auth/callback') {
      process.stdout.write(JSON.stringify({ callbackStatus: response.status, callbackBody: await response.text(), hops }));
      process.exit(0);
    }
    const location = response.headers.get('location');
    if (!location) throw new Error(`no redirect at ${target.pathname}: ${response.status} ${await response.text()}`);
    trail.push(`${response.status} ${target.pathname}`);
    url = new URL(location, url).toString();
  }
  throw new Error('too many redirects');
} catch (error) {
  process.stdout.write(JSON.stringify({ error: String(error.message ?? error), trail }));
}
