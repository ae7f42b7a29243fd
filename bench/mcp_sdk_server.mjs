// The MCP SDK's own Node server for the MCP load comparison (bench/mcp_load.sh): the same
// tool "noop", stateful streamable HTTP with JSON answers, on 127.0.0.1.
//   node mcp_sdk_server.mjs <port>
import { createServer } from 'node:http';
import { randomUUID } from 'node:crypto';
import { createRequire } from 'node:module';

const require = createRequire(new URL('../tests/peers/package.json', import.meta.url));
const { McpServer } = require('@modelcontextprotocol/sdk/server/mcp.js');
const { StreamableHTTPServerTransport } = require('@modelcontextprotocol/sdk/server/streamableHttp.js');

const transports = new Map();
const port = Number(process.argv[2]);

createServer(async (req, res) => {
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  const body = chunks.length ? JSON.parse(Buffer.concat(chunks).toString('utf8')) : undefined;
  const id = req.headers['mcp-session-id'];
  let transport = id ? transports.get(id) : undefined;
  if (!transport) {
    transport = new StreamableHTTPServerTransport({
      sessionIdGenerator: () => randomUUID(),
      enableJsonResponse: true,
      onsessioninitialized: (sid) => transports.set(sid, transport),
    });
    const server = new McpServer({ name: 'noop', version: '1.0.0' });
    server.tool('noop', 'Does nothing.', async () => ({ content: [{ type: 'text', text: 'ok' }] }));
    await server.connect(transport);
  }
  await transport.handleRequest(req, res, body);
}).listen(port, '127.0.0.1');
