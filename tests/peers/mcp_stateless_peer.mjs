// MCP client (v2 SDK) pinned to the stateless revision 2026-07-28: connects with
// server/discover, lists the tools, calls one with the caller's `_meta`, and aborts a second
// call, which on this revision closes that request's stream. Also records every request's
// headers, so the test sees no session header was ever sent.
// Input file: {"url", "token"?, "call": {name, arguments, _meta}, "abort": {name, arguments, _meta}?}.
// Output: {"discover": {...}, "tools": [...], "call": result, "aborted": error text, "requests": [...]}.
import { readFileSync } from 'node:fs';
import { Client, StreamableHTTPClientTransport } from '@modelcontextprotocol/client';

const input = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const out = { requests: [] };
try {
  const headers = input.token ? { Authorization: `Bearer ${input.token}` } : {};
  const recording = async (url, init) => {
    const sent = new Headers(init?.headers);
    out.requests.push({
      method: init?.method ?? 'GET',
      session: sent.get('mcp-session-id'),
      version: sent.get('mcp-protocol-version'),
      mcpMethod: sent.get('mcp-method'),
      body: typeof init?.body === 'string' ? JSON.parse(init.body).method ?? null : null,
    });
    return fetch(url, init);
  };
  const transport = new StreamableHTTPClientTransport(new URL(input.url), { requestInit: { headers }, fetch: recording });
  const client = new Client(
    { name: 'stateless-peer', version: '1.0.0' },
    { versionNegotiation: { mode: { pin: '2026-07-28' } } },
  );
  await client.connect(transport);
  out.version = client.getNegotiatedProtocolVersion?.() ?? null;
  out.server = client.getServerVersion?.() ?? null;
  out.tools = (await client.listTools()).tools;
  if (input.read) out.read = await client.readResource({ uri: input.read });
  out.call = await client.callTool(input.call);
  if (input.abort) {
    const controller = new AbortController();
    const waiting = client.callTool(input.abort, { signal: controller.signal });
    setTimeout(() => controller.abort('stop'), 300);
    try {
      await waiting;
      out.aborted = 'not aborted';
    } catch (e) {
      out.aborted = String(e && e.message ? e.message : e);
    }
  }
  await client.close();
} catch (e) {
  out.error = String(e && e.stack ? e.stack : e);
}
process.stdout.write(JSON.stringify(out));
