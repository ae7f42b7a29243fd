// Drives the knowledge-base MCP server with the official MCP SDK client over streamable HTTP
// and prints what it saw; the SDK validates every result against its schemas, so a result of
// the wrong shape fails here. Then raw initialize requests check revision negotiation.
//   node mcp_kb_peer.mjs <input.json>
// Input: {"url": "http://127.0.0.1:<port>/mcp", "token": "ckb_...", "calls": [{"name", "arguments"}]},
// and optionally "staleToken": a token that no longer holds, whose initialize status is reported.
import { readFileSync } from 'node:fs';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { EmptyResultSchema, McpError } from '@modelcontextprotocol/sdk/types.js';

const { url, token, calls, staleToken } = JSON.parse(readFileSync(process.argv[2], 'utf8'));
const headers = { Authorization: `Bearer ${token}` };
const out = { errors: {} };

const transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } });
const client = new Client({ name: 'corvanel-test', version: '1.0.0' });
await client.connect(transport);
out.server = client.getServerVersion();
out.capabilities = client.getServerCapabilities();
out.instructions = client.getInstructions();
out.protocolVersion = transport.protocolVersion ?? null;
out.sessionId = transport.sessionId ?? null;

// Every page of the resources and tools, following nextCursor.
out.resources = [];
out.resourcePages = 0;
let cursor;
do {
  const page = await client.listResources(cursor === undefined ? {} : { cursor });
  out.resourcePages += 1;
  out.resources.push(...page.resources);
  cursor = page.nextCursor;
} while (cursor !== undefined);
out.templates = (await client.listResourceTemplates()).resourceTemplates;
out.reads = [];
for (const resource of out.resources) {
  const read = await client.readResource({ uri: resource.uri });
  out.reads.push({ uri: resource.uri, length: read.contents[0].text.length, mimeType: read.contents[0].mimeType });
}
out.tools = [];
cursor = undefined;
do {
  const page = await client.listTools(cursor === undefined ? {} : { cursor });
  out.tools.push(...page.tools);
  cursor = page.nextCursor;
} while (cursor !== undefined);
out.calls = [];
for (const call of calls) {
  const result = await client.callTool({ name: call.name, arguments: call.arguments });
  out.calls.push({ name: call.name, isError: result.isError ?? false, text: result.content[0].text });
}

async function errorOf(run) {
  try {
    await run();
    return null;
  } catch (error) {
    return error instanceof McpError ? { code: error.code, message: error.message } : { other: String(error) };
  }
}
out.errors.cursor = await errorOf(() => client.listResources({ cursor: 'not-a-cursor' }));
out.errors.missing = await errorOf(() => client.readResource({ uri: 'corvanel://session/nobody' }));
out.errors.subscribe = await errorOf(() =>
  client.request({ method: 'resources/subscribe', params: { uri: 'corvanel://notebook' } }, EmptyResultSchema));
out.pinged = (await errorOf(() => client.ping())) === null;
await transport.terminateSession();
await client.close();

// Raw initialize: the revision each one is answered with; then a wrong token.
out.negotiated = {};
for (const revision of ['2024-11-05', '2025-03-26', '2025-06-18', '2025-11-25', '1999-01-01']) {
  const response = await fetch(url, {
    method: 'POST',
    headers: { ...headers, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: revision, capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }),
  });
  const body = await response.json();
  out.negotiated[revision] = body.result?.protocolVersion ?? null;
  const session = response.headers.get('mcp-session-id');
  if (session) await fetch(url, { method: 'DELETE', headers: { ...headers, 'Mcp-Session-Id': session } });
}
const refused = await fetch(url, { method: 'POST', headers: { Authorization: 'Bearer ckb_wrong', 'Content-Type': 'application/json' }, body: '{}' });
out.wrongToken = refused.status;
if (staleToken !== undefined) {
  const stale = await fetch(url, {
    method: 'POST',
    headers: { Authorization: `Bearer ${staleToken}`, 'Content-Type': 'application/json', Accept: 'application/json, text/event-stream' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'stale', version: '1' } } }),
  });
  out.staleToken = stale.status;
}

process.stdout.write(JSON.stringify(out));
