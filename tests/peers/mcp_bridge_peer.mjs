// MCP SDK client peer of the command-line bridge's tool server: lists the tools, calls one with
// the program's tool-use id in `_meta`, aborts a second call that is never answered, then
// makes a third call that the session answers only once it has seen the second's Cancel.
// Input file: {"url", "token"}. Output: {"tools": [...], "call": result, "aborted": error text,
// "after": result, "errors": what the client reported on its own (an answer to the aborted
// call, whose id it has forgotten, would be one)}.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = {};
try {
  const transport = new StreamableHTTPClientTransport(new URL(input.url), {
    requestInit: { headers: { Authorization: `Bearer ${input.token}` } },
  });
  const client = new Client({ name: 'bridge-peer', version: '1.0.0' });
  out.errors = [];
  client.onerror = (e) => out.errors.push(String(e && e.message ? e.message : e));
  await client.connect(transport);
  out.tools = (await client.listTools()).tools;
  out.call = await client.callTool({ name: 'read', arguments: { path: 'a.md' }, _meta: { 'claudecode/toolUseId': 'tu_1' } });
  const controller = new AbortController();
  const waiting = client.callTool({ name: 'read', arguments: { path: 'slow.md' }, _meta: { 'claudecode/toolUseId': 'tu_slow' } },
                                  undefined, { signal: controller.signal });
  setTimeout(() => controller.abort('stop'), 300);
  try {
    await waiting;
    out.aborted = 'not aborted';
  } catch (e) {
    out.aborted = String(e && e.message ? e.message : e);
  }
  out.after = await client.callTool({ name: 'read', arguments: { path: 'after.md' }, _meta: { 'claudecode/toolUseId': 'tu_after' } });
  // Whatever the server still sends for the aborted call has come by now or is on its way.
  await new Promise((resolve) => setTimeout(resolve, 300));
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out));
