#!/usr/bin/env node
// node scripts/demo/mcp_client.mjs URL [TOOL JSON-ARGUMENTS]
//
// A short MCP client over Streamable HTTP, as an AI client talks to the agent's MCP runtime:
// initialize, tools/list, and, when a tool is named, one tools/call. Prints one JSON object
// {tools, call}; exits 1 with the reason on standard error when a step fails.
import { pathToFileURL } from 'node:url';

const PROTOCOL_VERSION = '2025-06-18';

// The JSON-RPC answer with `id` in a reply that is either JSON or an event stream.
async function answerOf(response, id) {
  const text = await response.text();
  if (!response.ok) throw new Error(`HTTP ${response.status}: ${text.slice(0, 300)}`);
  const type = response.headers.get('content-type') ?? '';
  const messages = type.includes('text/event-stream')
    ? text.split('\n').filter((line) => line.startsWith('data:')).map((line) => JSON.parse(line.slice(5)))
    : [JSON.parse(text)].flat();
  const answer = messages.find((message) => message.id === id);
  if (!answer) throw new Error(`no answer to request ${id}`);
  if (answer.error) throw new Error(`${answer.error.code}: ${answer.error.message}`);
  return answer.result;
}

export class McpHttpClient {
  #url;
  #session = null;
  #nextId = 1;

  constructor(url) {
    this.#url = url;
  }

  async #post(message) {
    const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
    if (this.#session) {
      headers['mcp-session-id'] = this.#session;
      headers['mcp-protocol-version'] = PROTOCOL_VERSION;
    }
    return fetch(this.#url, { method: 'POST', headers, body: JSON.stringify({ jsonrpc: '2.0', ...message }) });
  }

  async request(method, params = {}) {
    const id = this.#nextId++;
    const response = await this.#post({ id, method, params });
    this.#session ??= response.headers.get('mcp-session-id');
    return answerOf(response, id);
  }

  async initialize() {
    const result = await this.request('initialize', {
      protocolVersion: PROTOCOL_VERSION,
      capabilities: {},
      clientInfo: { name: 'nuvari-demo-client', version: '1.0.0' },
    });
    const notified = await this.#post({ method: 'notifications/initialized' });
    await notified.text();
    return result;
  }

  async close() {
    if (!this.#session) return;
    await fetch(this.#url, { method: 'DELETE', headers: { 'mcp-session-id': this.#session } }).catch(() => {});
  }
}

export async function listAndCall(url, toolName, args) {
  const client = new McpHttpClient(url);
  try {
    await client.initialize();
    const { tools } = await client.request('tools/list');
    const call = toolName ? await client.request('tools/call', { name: toolName, arguments: args }) : null;
    return { tools: tools.map((tool) => tool.name), call };
  } finally {
    await client.close();
  }
}

if (import.meta.url === pathToFileURL(process.argv[1]).href) {
  const [url, toolName, args] = process.argv.slice(2);
  if (!url) {
    process.stderr.write('usage: node scripts/demo/mcp_client.mjs URL [TOOL JSON-ARGUMENTS]\n');
    process.exit(2);
  }
  try {
    const outcome = await listAndCall(url, toolName, args ? JSON.parse(args) : {});
    process.stdout.write(`${JSON.stringify(outcome, null, 2)}\n`);
  } catch (error) {
    process.stderr.write(`mcp_client: ${error.message}\n`);
    process.exit(1);
  }
}
