// The demo's client of the agent's control socket, when the agent goes away under it: a Ctrl+C
// ends the agent and the demo together, and a request the demo is writing then meets a socket
// whose peer has gone (EPIPE). The request fails with the socket's end; the demo goes on to stop
// what it started. And when the agent never answers (a page that hangs): each request fails at its
// time limit, and a late answer is dropped.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createInterface } from 'node:readline';
import { ControlClient } from '../../scripts/demo/control_client.mjs';
import { withStandInSocket } from './stand_in_socket.mjs';

test('a request whose socket fails answers the socket\'s end, and nothing is thrown beside it', () => withStandInSocket(() => {}, async (socket) => {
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
}));

// Answers each request but pageElements at once, and each pageElements asked so far once a later
// request has come.
function answerAllButThePage(connection) {
  const asked = [];
  createInterface({ input: connection }).on('line', (line) => {
    const request = JSON.parse(line);
    asked.push(request);
    if (request.op === 'pageElements') return;
    for (const earlier of asked.filter((other) => other.op === 'pageElements')) connection.write(`${JSON.stringify({ id: earlier.id, ok: true, value: ['late'] })}\n`);
    connection.write(`${JSON.stringify({ id: request.id, ok: true, value: request.op })}\n`);
  });
}

test('a request that the agent never answers fails at its time limit, and its late answer is dropped', { timeout: 60_000 }, () => withStandInSocket(answerAllButThePage, async (socket) => {
  const client = new ControlClient(socket);
  await assert.rejects(client.request({ op: 'pageElements', selector: '.tool-row' }, { timeoutMs: 300 }),
    /: pageElements: the agent did not answer within 0\.3 s$/);
  assert.equal(await client.request({ op: 'windowState' }, { timeoutMs: 60_000 }), 'windowState');
  assert.equal(await client.events(), 'events');
}));
