// The HTTP endpoint against another local account that knows the tricks: its client socket bound
// to another 127/8 address with a port of the endpoint's connection (the endpoint's own port, or
// a port a live client of ours uses), so that a match on ports alone would take our socket's row
// for its own. CI runs as root; the other account is nobody, through setpriv.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import http from 'node:http';
import net from 'node:net';
import { after, before, describe, it } from 'node:test';
import { RuntimeProcess, WAIT_MS, withTimeout } from './harness.mjs';

const NOBODY = ['--reuid=65534', '--regid=65534', '--clear-groups'];
const TRIES = 20;
const FORBIDDEN = '{"jsonrpc":"2.0","error":{"code":-32000,"message":"Forbidden: the connection belongs to another local user"},"id":null}';
const INITIALIZE = JSON.stringify({
  jsonrpc: '2.0',
  id: 1,
  method: 'initialize',
  params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } },
});

// Runs in the other account's process (CommonJS, from -e). Each attempt opens a connection from
// localAddress:localPort to 127.0.0.1:port; with send, it posts initialize (Host 127.0.0.1:port)
// and reports the status, the body and whether the endpoint closed the connection within 1 s
// after answering; without, it reports how long the endpoint kept the silent connection open.
// With hold, the connections of every attempt are opened and kept until the input ends: it
// writes whether each opened ("ready" on a line of its own after that), then, at the end, which
// of them the endpoint had closed meanwhile.
function otherUserClient({ port, attempts, body, hold }) {
  const net = require('node:net');
  const request = () =>
    `POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:${port}\r\nContent-Type: application/json\r\n` +
    `Accept: application/json, text/event-stream\r\nContent-Length: ${Buffer.byteLength(body)}\r\n\r\n${body}`;
  const open = (attempt) =>
    new Promise((resolve) => {
      const socket = net.connect({ host: '127.0.0.1', port, localAddress: attempt.localAddress, localPort: attempt.localPort });
      socket.once('connect', () => resolve({ socket }));
      socket.once('error', (error) => resolve({ error: error.code }));
    });
  const exchange = ({ socket, error }, attempt) =>
    new Promise((resolve) => {
      if (error) return resolve({ error });
      const opened = Date.now();
      let text = '';
      let answered = null;
      const finish = (closed) => {
        clearTimeout(timer);
        socket.destroy();
        const status = Number(/^HTTP\/1\.1 (\d+)/.exec(text)?.[1] ?? 0);
        resolve({ status, body: text.slice(text.indexOf('\r\n\r\n') + 4), closed, openMs: Date.now() - opened });
      };
      let timer = setTimeout(() => finish(false), attempt.send ? 5000 : 10000);
      socket.on('data', (chunk) => {
        text += chunk.toString('latin1');
        if (answered === null && text.includes('\r\n\r\n')) {
          answered = Date.now();
          clearTimeout(timer);
          timer = setTimeout(() => finish(false), 1000);
        }
      });
      socket.once('end', () => finish(true));
      socket.once('error', () => finish(true));
      if (attempt.send) socket.write(request());
    });
  (async () => {
    if (hold) {
      const sockets = await Promise.all(attempts.map(open));
      const closed = sockets.map(() => false);
      sockets.forEach(({ socket }, i) => socket?.once('close', () => { closed[i] = true; }));
      process.stdout.write(`${JSON.stringify(sockets.map((entry) => entry.error ?? null))}\nready\n`);
      process.stdin.resume();
      process.stdin.once('end', () => process.stdout.write(`${JSON.stringify(closed)}\n`, () => process.exit(0)));
      return;
    }
    const results = [];
    for (const attempt of attempts) results.push(await exchange(await open(attempt), attempt));
    process.stdout.write(JSON.stringify(results));
  })();
}

function startOtherUser(options) {
  const child = spawn('setpriv', [...NOBODY, process.execPath, '-e', `(${otherUserClient})(${JSON.stringify({ body: INITIALIZE, ...options })})`], {
    cwd: '/',
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  let stdout = '';
  child.stdout.on('data', (chunk) => {
    stdout += chunk;
  });
  const exited = new Promise((resolve) => child.once('exit', resolve));
  return { child, output: () => stdout, exited };
}

async function asOtherUser(options) {
  const run = startOtherUser(options);
  await withTimeout(run.exited, 4 * WAIT_MS, 'the other user\'s client');
  return JSON.parse(run.output());
}

// A POST initialize of our own (to path), from localAddress (and localPort when given).
function ownRequest(port, { localAddress, localPort, path = '/mcp' } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      {
        host: '127.0.0.1',
        port,
        localAddress,
        localPort,
        agent: false,
        path,
        method: 'POST',
        headers: { 'content-type': 'application/json', accept: 'application/json, text/event-stream' },
      },
      (res) => {
        res.resume();
        res.on('end', () => resolve(res.statusCode));
      },
    );
    req.on('error', reject);
    req.end(INITIALIZE);
  });
}

// Ports free on 127.0.0.1 just now.
async function freePorts(count) {
  const servers = await Promise.all(
    Array.from({ length: count }, () => new Promise((resolve) => {
      const server = net.createServer();
      server.listen(0, '127.0.0.1', () => resolve(server));
    })),
  );
  const ports = servers.map((server) => server.address().port);
  await Promise.all(servers.map((server) => new Promise((resolve) => server.close(resolve))));
  return ports;
}

describe('HTTP endpoint against another local user', { skip: process.getuid() !== 0 && 'needs root to act as another uid' }, () => {
  let runtime;
  let port;
  before(async () => {
    runtime = new RuntimeProcess({ mode: 'http' });
    port = Number(new URL(await runtime.ready()).port);
  });
  after(() => runtime.stop());

  const assertRefusedAndClosed = (results) => {
    const served = results.filter((result) => result.status === 200).length;
    for (const [index, result] of results.entries()) {
      assert.deepEqual(
        { status: result.status, forbidden: result.body?.includes(FORBIDDEN), closed: result.closed, error: result.error },
        { status: 403, forbidden: true, closed: true, error: undefined },
        `attempt ${index + 1} of ${results.length} (${served} of them served)`,
      );
    }
  };

  it('refuses, every time, a client bound to another 127/8 address and the endpoint\'s port, and closes its connection', async () => {
    const attempts = Array.from({ length: TRIES }, (_, i) => ({ localAddress: `127.0.0.${2 + i}`, localPort: port, send: true }));
    assertRefusedAndClosed(await asOtherUser({ port, attempts }));
    await runtime.waitForLine((line) => line === '[WARN] mcp-runtime: refused a connection of the local user with uid 65534', 'the refusal log line');
  });

  it('refuses, every time, a client bound to another 127/8 address and the port of a live client of ours', async () => {
    const ours = await Promise.all(
      Array.from({ length: TRIES }, () => new Promise((resolve) => {
        const socket = net.connect(port, '127.0.0.1', () => resolve(socket));
      })),
    );
    try {
      const attempts = ours.map((socket, i) => ({ localAddress: `127.0.0.${30 + i}`, localPort: socket.localPort, send: true }));
      assertRefusedAndClosed(await asOtherUser({ port, attempts }));
    } finally {
      for (const socket of ours) socket.destroy();
    }
  });

  it('serves our own clients while the other user holds connections from their ports at other 127/8 addresses', async () => {
    const ports = await freePorts(TRIES);
    const attempts = ports.map((localPort, i) => ({ localAddress: `127.0.0.${60 + i}`, localPort }));
    const run = startOtherUser({ port, attempts, hold: true });
    try {
      await withTimeout(
        new Promise((resolve) => {
          const check = () => (run.output().includes('ready\n') ? resolve() : setTimeout(check, 10));
          check();
        }),
        WAIT_MS,
        'the other user\'s connections',
      );
      assert.deepEqual(JSON.parse(run.output().split('\n')[0]), ports.map(() => null), 'the other user\'s connections opened');
      // 404, not 403: past the same-user check. (A light request: the endpoint closes the other
      // user's connections 5 s after they open, and ours must come while they are there.)
      const statuses = await Promise.all(ports.map((localPort) => ownRequest(port, { localAddress: '127.0.0.1', localPort, path: '/elsewhere' })));
      assert.deepEqual(statuses, ports.map(() => 404));
    } finally {
      run.child.stdin.end();
      await run.exited;
    }
    assert.deepEqual(JSON.parse(run.output().split('\n')[2]), ports.map(() => false), 'the other user\'s connections were still open');
  });

  it('serves our own client connecting from another 127/8 address', async () => {
    for (const localAddress of ['127.0.0.2', '127.0.0.99', '127.1.2.3']) assert.equal(await ownRequest(port, { localAddress }), 200, localAddress);
  });

  it('closes a connection of the other user that sends nothing within seconds', async () => {
    const [result] = await asOtherUser({ port, attempts: [{ localAddress: '127.0.0.2', send: false }] });
    assert.equal(result.closed, true);
    assert.ok(result.openMs >= 4000 && result.openMs < 15_000, `closed after ${result.openMs} ms`);
  });
});
