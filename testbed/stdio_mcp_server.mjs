#!/usr/bin/env node
// node testbed/stdio_mcp_server.mjs: a small MCP server over stdio (newline-delimited JSON-RPC) for
// the demo organisation's catalogue. It needs no network and no packages, so the catalogue holds
// one server that works on any machine. Tools: `echo` (answers its text) and `add` (sums two
// numbers).
import { createInterface } from 'node:readline';

const PROTOCOL_VERSIONS = ['2025-06-18', '2025-03-26', '2024-11-05'];
const SERVER_INFO = { name: 'nuvari-demo-tools', version: '1.0.0' };

const TOOLS = [
  {
    name: 'echo',
    description: 'Answers the given text unchanged',
    inputSchema: { type: 'object', properties: { text: { type: 'string' } }, required: ['text'] },
  },
  {
    name: 'add',
    description: 'Adds two numbers',
    inputSchema: {
      type: 'object',
      properties: { a: { type: 'number' }, b: { type: 'number' } },
      required: ['a', 'b'],
    },
  },
];

class RpcError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

function callTool(name, args) {
  if (name === 'echo') {
    if (typeof args?.text !== 'string') throw new RpcError(-32602, 'echo needs a text');
    return { content: [{ type: 'text', text: args.text }] };
  }
  if (name === 'add') {
    if (typeof args?.a !== 'number' || typeof args?.b !== 'number') throw new RpcError(-32602, 'add needs two numbers a and b');
    return { content: [{ type: 'text', text: String(args.a + args.b) }] };
  }
  throw new RpcError(-32602, `unknown tool ${name}`);
}

// The result of one request, or a thrown RpcError.
function answer(method, params) {
  switch (method) {
    case 'initialize': {
      const asked = params?.protocolVersion;
      return {
        protocolVersion: PROTOCOL_VERSIONS.includes(asked) ? asked : PROTOCOL_VERSIONS[0],
        capabilities: { tools: {} },
        serverInfo: SERVER_INFO,
      };
    }
    case 'ping':
      return {};
    case 'tools/list':
      return { tools: TOOLS };
    case 'tools/call':
      return callTool(params?.name, params?.arguments);
    default:
      throw new RpcError(-32601, `method not found: ${method}`);
  }
}

function reply(message) {
  process.stdout.write(`${JSON.stringify(message)}\n`);
}

function handleLine(line) {
  if (line.trim() === '') return;
  let message;
  try {
    message = JSON.parse(line);
  } catch {
    reply({ jsonrpc: '2.0', id: null, error: { code: -32700, message: 'parse error' } });
    return;
  }
  // Notifications (no id) need no answer.
  if (message === null || typeof message !== 'object' || message.id === undefined) return;
  try {
    reply({ jsonrpc: '2.0', id: message.id, result: answer(message.method, message.params) });
  } catch (error) {
    reply({ jsonrpc: '2.0', id: message.id, error: { code: error.code ?? -32603, message: error.message } });
  }
}

const lines = createInterface({ input: process.stdin });
lines.on('line', handleLine);
lines.on('close', () => process.exit(0));
