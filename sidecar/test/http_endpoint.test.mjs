// The HTTP endpoint: DNS rebinding protection (Host and Origin), routing, and the MCP
// conformance scenarios that apply to a tools gateway.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { EVERYTHING, RuntimeProcess, SIDECAR_ROOT, runtimeConfig } from './harness.mjs';

const CONFORMANCE = join(SIDECAR_ROOT, 'node_modules/@modelcontextprotocol/conformance/dist/index.js');
const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});

// A raw request, so that Host can be set to anything (fetch would not allow it).
function post(port, options) {
  return request(port, options).then((response) => response.status);
}

function request(port, { path = '/mcp', host, origin, body = INITIALIZE, method = 'POST', sessionId }) {
  return new Promise((resolve, reject) => {
    const headers = { host: host ?? `127.0.0.1:${port}`, 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
    if (origin !== undefined) headers.origin = origin;
    if (sessionId !== undefined) headers['mcp-session-id'] = sessionId;
    const req = http.request({ host: '127.0.0.1', port, path, method, headers }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode, sessionId: res.headers['mcp-session-id'] }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

describe('HTTP endpoint', () => {
  let runtime;
  let url;
  let port;
  before(async () => {
    runtime = new RuntimeProcess({ mode: 'http' });
    url = await runtime.ready();
    port = Number(new URL(url).port);
    const config = runtimeConfig({
      servers: [{ name: 'everything', transportType: 'STDIO', command: process.execPath, args: [EVERYTHING, 'stdio'], tools: ['echo', 'get-sum'] }],
    });
    assert.equal(await runtime.configure(1, config), 'applied');
  });
  after(() => runtime.stop());

  // CI runs as root; the other account is nobody, through setpriv.
  it('refuses a connection of another local user', { skip: process.getuid() !== 0 && 'needs root: acts as another uid' }, async () => {
    const script = `
      const http = require('node:http');
      const req = http.request({ host: '127.0.0.1', port: ${port}, path: '/mcp', method: 'POST',
        headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' } }, (res) => {
        let body = '';
        res.on('data', (chunk) => { body += chunk; });
        res.on('end', () => console.log(res.statusCode, body));
      });
      req.end(${JSON.stringify(INITIALIZE)});`;
    const { stdout } = await promisify(execFile)('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', process.execPath, '-e', script], { cwd: '/' });
    assert.equal(stdout.trim(), '403 {"jsonrpc":"2.0","error":{"code":-32000,"message":"Forbidden: the connection belongs to another local user"},"id":null}');
    await runtime.waitForLine((line) => line === '[WARN] mcp-runtime: refused a connection of the local user with uid 65534', 'the refusal log line');
    assert.equal(await post(port, {}), 200, 'our own user is still served');
  });

  // The kernel's socket table then runs over many pages, and the client's row may be on any.
  it('serves its own user while many other connections are open', async () => {
    const idle = net.createServer((socket) => socket.on('error', () => {}));
    await new Promise((resolve) => idle.listen(0, '127.0.0.1', resolve));
    const sockets = await Promise.all(
      Array.from({ length: 300 }, () => new Promise((resolve) => {
        const socket = net.connect(idle.address().port, '127.0.0.1', () => resolve(socket));
      })),
    );
    try {
      assert.equal(await post(port, {}), 200);
    } finally {
      for (const socket of sockets) socket.destroy();
      idle.close();
    }
  });

  const hostCases = [
    { host: (p) => `127.0.0.1:${p}`, status: 200 },
    { host: (p) => `localhost:${p}`, status: 200 },
    { host: (p) => `LOCALHOST:${p}`, status: 200 },
    { host: (p) => `evil.example:${p}`, status: 403 },
    { host: () => 'evil.example', status: 403 },
    { host: () => '127.0.0.1', status: 403 },
    { host: (p) => `127.0.0.1:${p + 1}`, status: 403 },
    { host: (p) => `[::1]:${p}`, status: 403 },
    { host: (p) => `127.0.0.1.nip.io:${p}`, status: 403 },
  ];
  for (const { host, status } of hostCases) {
    it(`Host ${host('PORT')} gives ${status}`, async () => {
      assert.equal(await post(port, { host: host(port) }), status);
    });
  }

  const originCases = [
    { origin: undefined, status: 200 },
    { origin: 'http://localhost:3000', status: 200 },
    { origin: 'http://127.0.0.1', status: 200 },
    { origin: 'https://[::1]:8443', status: 200 },
    { origin: 'https://evil.example', status: 403 },
    { origin: 'http://localhost.evil.example', status: 403 },
    { origin: 'null', status: 403 },
    { origin: 'file://', status: 403 },
    { origin: 'chrome-extension://abcdef', status: 403 },
  ];
  for (const { origin, status } of originCases) {
    it(`Origin ${origin ?? '(none)'} gives ${status}`, async () => {
      assert.equal(await post(port, { origin }), status);
    });
  }

  const routeCases = [
    { title: 'another path', request: { path: '/other' }, status: 404 },
    { title: 'a method MCP does not use', request: { method: 'PUT' }, status: 405 },
    { title: 'a body that is not JSON', request: { body: '{"jsonrpc":' }, status: 400 },
    { title: 'a request that is not initialize, without a session', request: { body: '{"jsonrpc":"2.0","id":1,"method":"tools/list"}' }, status: 400 },
  ];
  for (const { title, request, status } of routeCases) {
    it(`${title} gives ${status}`, async () => {
      assert.equal(await post(port, request), status);
    });
  }

  it('keeps an idle connection open longer than clients keep theirs', async () => {
    // A client's next request on a connection idle for 6 s goes out on that connection, and is
    // answered there.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const ask = () =>
      new Promise((resolve, reject) => {
        const req = http.request({ host: '127.0.0.1', port, path: '/elsewhere', agent }, (res) => {
          res.resume();
          res.on('end', () => resolve({ status: res.statusCode, reused: req.reusedSocket }));
        });
        req.on('error', reject);
        req.end();
      });
    try {
      assert.deepEqual(await ask(), { status: 404, reused: false });
      await new Promise((resolve) => setTimeout(resolve, 6000));
      assert.deepEqual(await ask(), { status: 404, reused: true });
    } finally {
      agent.destroy();
    }
  });

  it('answers an unknown session with 404', async () => {
    const response = await fetch(url, {
      method: 'POST',
      headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream', 'mcp-session-id': 'no-such-session' },
      body: '{"jsonrpc":"2.0","id":2,"method":"tools/list"}',
    });
    assert.equal(response.status, 404);
  });

  it('closes the least recently used session beyond 256', async () => {
    const LIST = '{"jsonrpc":"2.0","id":2,"method":"tools/list"}';
    const { sessionId: oldest } = await request(port, {});
    const { sessionId: kept } = await request(port, {});
    for (let i = 0; i < 256; i += 1) {
      await request(port, {});
      if (i === 100) assert.equal(await post(port, { sessionId: kept, body: LIST }), 200, 'a used session moves to the back');
    }
    assert.equal(await post(port, { sessionId: oldest, body: LIST }), 404);
    assert.equal(await post(port, { sessionId: kept, body: LIST }), 200);
  });

  // The other server scenarios need what a tools gateway does not serve: tools under the
  // reference server's own names (ours are "{server}__{tool}" from the catalogue), resources,
  // prompts, completions, logging, sampling and elicitation.
  const scenarios = ['server-initialize', 'ping', 'tools-list', 'server-sse-multiple-streams', 'dns-rebinding-protection'];
  for (const scenario of scenarios) {
    it(`passes the conformance scenario ${scenario}`, async () => {
      const { stdout } = await promisify(execFile)(process.execPath, [CONFORMANCE, 'server', '--url', url, '--scenario', scenario], {
        timeout: 60_000,
        env: { PATH: process.env.PATH, HOME: process.env.HOME, NO_COLOR: '1' },
      });
      const summary = /Passed: (\d+)\/(\d+), (\d+) failed/.exec(stdout);
      assert.ok(summary, stdout);
      assert.equal(summary[3], '0', stdout);
      assert.ok(Number(summary[1]) > 0 && summary[1] === summary[2], stdout);
    });
  }
});
