// MCP SDK client peer of the command-line bridge's tool server: lists the tools, calls one with
// the program's tool-use id in `_meta`, and aborts a second call that is never answered.
// Input file: {"url", "token"}. Output: {"tools": [...], "call": result, "aborted": error text}.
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
  // Give the cancellation notification time to reach the server before the process ends.
  await new Promise((resolve) => setTimeout(resolve, 300));
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out));
