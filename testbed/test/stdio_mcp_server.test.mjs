// The demo catalogue's offline MCP server, spoken to over its standard streams as the runtime does.
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';

const SERVER = fileURLToPath(new URL('../stdio_mcp_server.mjs', import.meta.url));

describe('the stdio MCP server of the demo catalogue', () => {
  let server;
  let waiting = null;

  // Sends one line and resolves with the next line the server writes.
  function exchange(line) {
    return new Promise((resolve) => {
      waiting = resolve;
      server.stdin.write(`${line}\n`);
    });
  }
  const call = (id, method, params) => exchange(JSON.stringify({ jsonrpc: '2.0', id, method, params }));

  before(() => {
    server = spawn(process.execPath, [SERVER], { stdio: ['pipe', 'pipe', 'inherit'] });
    createInterface({ input: server.stdout }).on('line', (line) => {
      const answer = JSON.parse(line);
      waiting?.(answer);
    });
  });
  after(() => server.stdin.end());

  test('negotiates the protocol version and announces its tools', async () => {
    const known = await call(1, 'initialize', { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 't', version: '1' } });
    assert.equal(known.result.protocolVersion, '2025-03-26');
    assert.deepEqual(known.result.capabilities, { tools: {} });
    const unknown = await call(2, 'initialize', { protocolVersion: '1999-01-01' });
    assert.equal(unknown.result.protocolVersion, '2025-06-18');
  });

  test('lists echo and add, each with an object schema', async () => {
    const { result } = await call(3, 'tools/list', {});
    assert.deepEqual(result.tools.map((tool) => tool.name), ['echo', 'add']);
    for (const tool of result.tools) assert.equal(tool.inputSchema.type, 'object');
  });

  const cases = [
    ['echo answers its text', 'echo', { text: 'こんにちは' }, { text: 'こんにちは' }],
    ['add sums', 'add', { a: 2, b: 40.5 }, { text: '42.5' }],
    ['echo without a text', 'echo', {}, { error: -32602 }],
    ['add with a string', 'add', { a: '1', b: 2 }, { error: -32602 }],
    ['an unknown tool', 'drop', {}, { error: -32602 }],
  ];
  for (const [name, tool, args, expected] of cases) {
    test(`tools/call: ${name}`, async () => {
      const answer = await call(name, 'tools/call', { name: tool, arguments: args });
      assert.equal(answer.id, name);
      if (expected.error) assert.equal(answer.error.code, expected.error);
      else assert.deepEqual(answer.result.content, [{ type: 'text', text: expected.text }]);
    });
  }

  test('answers bad input with JSON-RPC errors and keeps serving', async () => {
    assert.equal((await exchange('{not json')).error.code, -32700);
    assert.equal((await call(9, 'resources/list', {})).error.code, -32601);
    // A notification gets no answer: the next answer belongs to the ping after it.
    const pong = await exchange(`${JSON.stringify({ jsonrpc: '2.0', method: 'notifications/initialized' })}\n${JSON.stringify({ jsonrpc: '2.0', id: 10, method: 'ping' })}`);
    assert.deepEqual(pong, { jsonrpc: '2.0', id: 10, result: {} });
  });
});
