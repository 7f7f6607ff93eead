// The demo's client of the agent's control socket, when the agent goes away under it: a Ctrl+C
// ends the agent and the demo together, and a request the demo is writing then meets a socket
// whose peer has gone (EPIPE). The request fails with the socket's end; the demo goes on to stop
// what it started. When the agent never answers (a page that hangs): each request fails at its time
// limit, and a late answer is dropped. And when what comes is no answer (a line that is not JSON,
// half a line at the socket's end): the waiting requests fail, naming what came.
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

for (const { came, sent, said } of [
  { came: 'a line that is not JSON', sent: 'Segmentation fault\n', said: '"Segmentation fault"' },
  { came: 'a line of JSON that is no answer', sent: 'null\n', said: '"null"' },
  { came: 'half a line, and then the socket\'s end', sent: '{"id": 1, "ok": tr', said: '"{\\"id\\": 1, \\"ok\\": tr"' },
]) {
  test(`a request answered with ${came} fails, naming what came, and nothing is thrown beside it`, { timeout: 60_000 }, () => withStandInSocket((connection) => {
    createInterface({ input: connection }).once('line', () => (sent.endsWith('\n') ? connection.write(sent) : connection.end(sent)));
  }, async (socket) => {
    const client = new ControlClient(socket);
    const uncaught = [];
    const note = (error) => uncaught.push(error);
    process.on('uncaughtException', note);
    try {
      await assert.rejects(client.request({ op: 'invoke', cmd: 'auth_is_authenticated' }, { timeoutMs: 10_000 }),
        { message: `invoke auth_is_authenticated: the agent sent ${said} instead of an answer` });
      await new Promise((resolve) => setImmediate(resolve));
    } finally {
      process.off('uncaughtException', note);
    }
    assert.deepEqual(uncaught, []);
  }));
}
