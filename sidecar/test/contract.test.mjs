// The contract with the agent: modes, acknowledgements, the ready line, the end of input, clean
// standard streams and very long configuration lines.
import assert from 'node:assert/strict';
import { closeSync, openSync, readlinkSync, realpathSync } from 'node:fs';
import net from 'node:net';
import { describe, it } from 'node:test';
import {
  EVERYTHING,
  READY_PREFIX,
  RUNTIME_MARKER,
  RUNTIME_NODE,
  RuntimeProcess,
  assertWellFormedStderr,
  connectStdioClient,
  runtimeConfig,
  stdioFixtureServer,
  textOf,
} from './harness.mjs';

const EMPTY = runtimeConfig();

describe('mode selection', () => {
  it('runs on the Node.js that SIDECAR_NODE names (this one without it)', async () => {
    const runtime = new RuntimeProcess({ mode: 'http' });
    try {
      await runtime.ready();
      assert.equal(readlinkSync(`/proc/${runtime.child.pid}/exe`), realpathSync(RUNTIME_NODE));
    } finally {
      await runtime.stop();
    }
  });

  const cases = [
    { title: 'no mode variable', env: {} },
    { title: 'a mode variable other than 1', env: { NUVARI_MCP_HTTP_SERVER: 'yes' } },
    { title: 'HTTP mode without a port', env: { NUVARI_MCP_HTTP_SERVER: '1' } },
    { title: 'HTTP mode with a port out of range', env: { NUVARI_MCP_HTTP_SERVER: '1', NUVARI_MCP_HTTP_PORT: '70000' } },
    { title: 'HTTP mode with a port that is not a number', env: { NUVARI_MCP_HTTP_SERVER: '1', NUVARI_MCP_HTTP_PORT: '33420x' } },
    { title: 'HTTP mode with a listening descriptor that is not a number', env: { NUVARI_MCP_HTTP_SERVER: '1', NUVARI_MCP_HTTP_LISTEN_FD: 'three' } },
    { title: 'HTTP mode with a standard stream as its listening descriptor', env: { NUVARI_MCP_HTTP_SERVER: '1', NUVARI_MCP_HTTP_LISTEN_FD: '2' } },
  ];
  for (const { title, env } of cases) {
    it(`exits non-zero with a log line: ${title}`, async () => {
      const runtime = new RuntimeProcess({ mode: 'none', env });
      const { code } = await runtime.exited();
      assert.notEqual(code, 0);
      assert.ok(runtime.lines.some((line) => line.startsWith('[WARN] mcp-runtime:')));
      assertWellFormedStderr(runtime);
    });
  }

  it('exits non-zero when the port is taken', async () => {
    const blocker = net.createServer();
    await new Promise((resolve) => blocker.listen(0, '127.0.0.1', resolve));
    try {
      const runtime = new RuntimeProcess({ mode: 'http', port: String(blocker.address().port) });
      const { code } = await runtime.exited();
      assert.notEqual(code, 0);
      assert.ok(runtime.lines.some((line) => line.includes('cannot listen on 127.0.0.1')));
    } finally {
      blocker.close();
    }
  });
});

// The agent binds the port itself and hands every runtime child the listening socket as its
// descriptor 3, so that the port stays the agent's from one child to the next.
describe('the listening socket handed down', () => {
  const HANDED = { NUVARI_MCP_HTTP_SERVER: '1', NUVARI_MCP_HTTP_LISTEN_FD: '3' };

  it('is served, and its port with it, without binding one of its own', async () => {
    const agent = net.createServer();
    await new Promise((resolve) => agent.listen(0, '127.0.0.1', resolve));
    const { port } = agent.address();
    // Undocumented but stable on Unix: the descriptor behind a listening server.
    const runtime = new RuntimeProcess({ mode: 'none', env: HANDED, passed: agent._handle.fd });
    // From here on only the program accepts on the socket.
    agent.close();
    try {
      assert.equal(await runtime.ready(), `http://127.0.0.1:${port}/mcp`);
      assert.equal(await runtime.configure(1, EMPTY), 'applied');
      const response = await fetch(`http://127.0.0.1:${port}/mcp`, {
        method: 'POST',
        headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
        body: JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } }),
      });
      assert.equal(response.status, 200);
      await response.body?.cancel();
    } finally {
      await runtime.stop();
    }
    assertWellFormedStderr(runtime);
  });

  it('exits with code 3 and a log line when the descriptor is no listening socket', async () => {
    const file = openSync('/dev/null', 'r');
    try {
      const runtime = new RuntimeProcess({ mode: 'none', env: HANDED, passed: file });
      const { code } = await runtime.exited();
      assert.equal(code, 3);
      assert.ok(runtime.lines.some((line) => line.startsWith('[WARN] mcp-runtime: cannot listen on descriptor 3: ')), runtime.lines.join('\n'));
      assertWellFormedStderr(runtime);
    } finally {
      closeSync(file);
    }
  });
});

describe('acknowledgements', () => {
  it('acknowledges every control line with its generation and keeps the listener', async () => {
    const runtime = new RuntimeProcess({ mode: 'http' });
    try {
      const url = await runtime.ready();
      assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);
      for (const generation of ['1', '2', '3', '18446744073709551615']) {
        runtime.sendLine(`{"generation":${generation},"runtime":${JSON.stringify(EMPTY)}}`);
        assert.equal(await runtime.ack(generation), `${RUNTIME_MARKER}applied:${generation}`);
      }
      assert.equal(runtime.lines.filter((line) => line.startsWith(READY_PREFIX)).length, 1);
      const response = await fetch(url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: '{}' });
      assert.equal(response.status, 400, 'still listening after four configurations');
    } finally {
      await runtime.stop();
    }
    assertWellFormedStderr(runtime);
  });

  const refused = [
    { title: 'runtime is not an object', runtime: [] },
    { title: 'configs is not an array', runtime: { ...EMPTY, configs: {} } },
    { title: 'a key is missing', runtime: { configs: [], tools: [], toolEmbeddings: {}, policies: {} } },
    { title: 'an unknown transport', runtime: { ...EMPTY, configs: [{ name: 'a', transportType: 'stdio', command: 'x' }] } },
    { title: 'an unknown policy mode', runtime: { ...EMPTY, policies: { a: { request: 'MASK', response: 'off', toon: false } } } },
    { title: 'a server without a name', runtime: { ...EMPTY, configs: [{ transportType: 'SSE', url: 'http://127.0.0.1:1/' }] } },
    { title: 'args that are not strings', runtime: { ...EMPTY, configs: [{ name: 'a', transportType: 'STDIO', command: 'x', args: [1] }] } },
    { title: 'an embedding with a non-number', runtime: { ...EMPTY, toolEmbeddings: { a__b: [1, 'x'] } } },
    { title: 'a tool search block without a token', runtime: { ...EMPTY, toolSearch: { endpoint: 'http://127.0.0.1:1/', model: 'm' } } },
  ];
  it('refuses configurations it cannot use, keeps the one in force, and applies the next good one', async () => {
    const runtime = new RuntimeProcess({ mode: 'http' });
    try {
      await runtime.ready();
      assert.equal(await runtime.configure(1, EMPTY), 'applied');
      let generation = 2;
      for (const { title, runtime: bad } of refused) {
        assert.equal(await runtime.configure(generation, bad), 'rejected', title);
        generation += 1;
      }
      runtime.sendLine(`{"generation":${generation},"runtime":{"configs":[`);
      assert.equal(await runtime.ack(generation), `${RUNTIME_MARKER}rejected:${generation}`, 'broken JSON with a readable generation');
      generation += 1;
      runtime.sendLine('not json at all');
      runtime.sendLine('{"runtime":{}}');
      assert.equal(await runtime.configure(generation, EMPTY), 'applied');
      assert.equal(runtime.lines.filter((line) => line.startsWith(RUNTIME_MARKER)).length, generation, 'lines without a generation get no ack');
      assert.equal(runtime.lines.filter((line) => line.includes('control line ignored')).length, 2);
    } finally {
      await runtime.stop();
    }
    assertWellFormedStderr(runtime);
  });
});

describe('end of input', () => {
  it('HTTP mode exits and frees the port when stdin ends', async () => {
    const runtime = new RuntimeProcess({ mode: 'http' });
    const url = new URL(await runtime.ready());
    await runtime.configure(1, EMPTY);
    runtime.child.stdin.end();
    assert.deepEqual(await runtime.exited(), { code: 0, signal: null });
    const refusedError = await new Promise((resolve) => {
      const socket = net.connect(Number(url.port), '127.0.0.1');
      socket.once('connect', () => {
        socket.destroy();
        resolve(null);
      });
      socket.once('error', resolve);
    });
    assert.equal(refusedError?.code, 'ECONNREFUSED');
  });

  it('stdio mode exits when the client closes its input, also before any configuration', async () => {
    for (const configure of [true, false]) {
      const runtime = new RuntimeProcess({ mode: 'stdio' });
      if (configure) runtime.sendControl(0, EMPTY);
      runtime.child.stdin.end();
      assert.deepEqual(await runtime.exited(), { code: 0, signal: null });
    }
  });
});

describe('stdio mode shutdown', () => {
  it('answers a call still running when the client closes its input, then exits', async () => {
    const runtime = new RuntimeProcess({ mode: 'stdio' });
    const config = runtimeConfig({
      servers: [{ name: 'slow', transportType: 'STDIO', command: process.execPath, args: [EVERYTHING, 'stdio'], tools: ['trigger-long-running-operation'] }],
    });
    runtime.sendControl(0, config);
    const client = await connectStdioClient(runtime);
    const call = client.callTool({ name: 'slow__trigger-long-running-operation', arguments: { duration: 0.5, steps: 1 } });
    runtime.child.stdin.end();
    assert.match(textOf(await call), /Long running operation completed/);
    assert.deepEqual(await runtime.exited(), { code: 0, signal: null });
  });
});

describe('stdio mode streams', () => {
  it('takes only the first line as configuration and keeps stdout to MCP messages', async () => {
    const runtime = new RuntimeProcess({ mode: 'stdio' });
    const config = runtimeConfig({ servers: [stdioFixtureServer('fx', { tools: ['echo'] })] });
    runtime.sendControl(0, config);
    const client = await connectStdioClient(runtime);
    try {
      assert.equal(await runtime.ack(0), `${RUNTIME_MARKER}applied:0`);
      assert.equal(textOf(await client.callTool({ name: 'fx__echo', arguments: { text: '{"generation":5,"runtime":{}}' } })), '{"generation":5,"runtime":{}}');
    } finally {
      await runtime.stop();
    }
    const stdout = Buffer.concat(runtime.stdoutBytes).toString('utf8');
    assert.ok(stdout.endsWith('\n'));
    for (const line of stdout.trimEnd().split('\n')) assert.equal(JSON.parse(line).jsonrpc, '2.0');
    assert.equal(runtime.lines.filter((line) => line.startsWith(RUNTIME_MARKER)).length, 1);
    assert.ok(runtime.lines.includes('[INFO] upstream fx: bad\uFFFD\uFFFD'), 'invalid UTF-8 of an upstream is replaced');
    assertWellFormedStderr(runtime);
  });

  it('HTTP mode writes nothing on stdout', async () => {
    const runtime = new RuntimeProcess({ mode: 'http' });
    const stdout = [];
    runtime.child.stdout.on('data', (chunk) => stdout.push(chunk));
    await runtime.ready();
    await runtime.configure(1, EMPTY);
    await runtime.stop();
    assert.equal(Buffer.concat(stdout).length, 0);
  });
});

describe('long configuration lines', () => {
  // About 6 MB: many tools with long descriptions and embedding vectors, as a big catalogue has.
  function bigConfig() {
    const tools = Array.from({ length: 400 }, (_, index) => `tool${index}`);
    const config = runtimeConfig({ servers: [stdioFixtureServer('big', { tools })] });
    for (const tool of config.tools) tool.description = 'd'.repeat(5000);
    for (const name of tools) config.toolEmbeddings[`big__${name}`] = Array.from({ length: 1536 }, (_, i) => Math.sin(i) / 3);
    return config;
  }

  it('reads a multi-megabyte first line in stdio mode, then serves the client bytes right after it', async () => {
    const config = bigConfig();
    const line = JSON.stringify({ generation: 0, runtime: config });
    assert.ok(line.length > 5_000_000);
    const runtime = new RuntimeProcess({ mode: 'stdio' });
    runtime.sendLine(line);
    const client = await connectStdioClient(runtime);
    try {
      const { tools } = await client.listTools();
      assert.equal(tools.length, 400);
      assert.equal(tools[399].description.length, 5000);
      assert.equal(await runtime.ack(0), `${RUNTIME_MARKER}applied:0`);
    } finally {
      await runtime.stop();
    }
  });

  it('applies multi-megabyte lines in HTTP mode, one after another', async () => {
    const runtime = new RuntimeProcess({ mode: 'http' });
    try {
      await runtime.ready();
      const config = bigConfig();
      runtime.sendControl(1, config);
      runtime.sendControl(2, config);
      assert.equal(await runtime.ack(1), `${RUNTIME_MARKER}applied:1`);
      assert.equal(await runtime.ack(2), `${RUNTIME_MARKER}applied:2`);
    } finally {
      await runtime.stop();
    }
  });
});
