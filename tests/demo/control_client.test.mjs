// The demo's client of the agent's control socket, when the agent goes away under it: a Ctrl+C
// ends the agent and the demo together, and a request the demo is writing then meets a socket
// whose peer has gone (EPIPE). The request fails with the socket's end; the demo goes on to stop
// what it started.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer, createConnection } from 'node:net';
import { mkdtempSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import { tmpdir } from 'node:os';
import { ControlClient } from '../../scripts/demo/control_client.mjs';

test('a request whose socket fails answers the socket\'s end, and nothing is thrown beside it', async () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-control-client-'));
  const path = join(folder, 'control.sock');
  const server = createServer(() => {});
  try {
    await new Promise((resolve) => server.listen(path, resolve));
    const socket = await new Promise((resolve, reject) => {
      const connection = createConnection(path, () => resolve(connection));
      connection.once('error', reject);
    });
    const client = new ControlClient(socket);
    const uncaught = [];
    const note = (error) => uncaught.push(error);
    process.on('uncaughtException', note);
    try {
      const answer = client.invoke('auth_is_authenticated');
      socket.destroy(Object.assign(new Error('write EPIPE'), { code: 'EPIPE', errno: -32, syscall: 'write' }));
      await assert.rejects(answer, /auth_is_authenticated: the agent closed its control socket/);
      await new Promise((resolve) => setImmediate(resolve));
    } finally {
      process.off('uncaughtException', note);
    }
    assert.deepEqual(uncaught, []);
    await assert.rejects(client.events(), /events: the agent's control socket is closed/);
  } finally {
    server.close();
    rmSync(folder, { recursive: true, force: true });
  }
});
