// Listing and calling tools of real upstream servers through the gateway, in both modes, with
// the audit events that the calls produce.
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { startHttpUpstream } from './fixtures/http_upstream.mjs';
import {
  CLIENT_INFO,
  EVERYTHING,
  FIXTURES,
  WAIT_MS,
  freePort,
  groupMembers,
  processAlive,
  runtimeConfig,
  startGateway,
  stdioFixtureServer,
  textOf,
  waitUntilGone,
  withTimeout,
} from './harness.mjs';

const HTTP_TOKEN = 'http-upstream-bearer-7d1c';
const STDIO_TOKEN = 'stdio-upstream-secret-93fa';

describe('gateway against real upstream servers', () => {
  let httpUpstream;
  before(async () => {
    httpUpstream = await startHttpUpstream({ token: HTTP_TOKEN });
  });
  after(() => httpUpstream.close());

  function catalogue() {
    return runtimeConfig({
      servers: [
        stdioFixtureServer('local', {
          tools: ['echo', 'add', 'secret', 'fail', 'throw'],
          extraTools: ['contact'],
          env: { UPSTREAM_TOKEN: STDIO_TOKEN },
          sensitiveValues: [STDIO_TOKEN],
        }),
        {
          name: 'remote-web',
          transportType: 'STREAMABLE_HTTP',
          url: httpUpstream.url,
          authType: 'BEARER',
          headers: { Authorization: `Bearer ${HTTP_TOKEN}` },
          sensitiveValues: [HTTP_TOKEN],
          tools: ['add'],
        },
        { name: 'everything', transportType: 'STDIO', command: process.execPath, args: [EVERYTHING, 'stdio'], tools: ['echo', 'get-sum'] },
      ],
    });
  }

  for (const mode of ['http', 'stdio']) {
    describe(`${mode} mode`, () => {
      let gateway;
      before(async () => {
        gateway = await startGateway(mode, catalogue());
      });
      after(() => gateway.runtime.stop());

      it('lists exactly the allowed tools, with the catalogue descriptions', async () => {
        const { tools } = await gateway.client.listTools();
        assert.deepEqual(
          tools.map((tool) => tool.name),
          ['local__echo', 'local__add', 'local__secret', 'local__fail', 'local__throw', 'remote-web__add', 'everything__echo', 'everything__get-sum'],
        );
        assert.equal(tools[0].description, 'echo of local');
        assert.deepEqual(tools[0].inputSchema, { type: 'object' });
      });

      it('calls tools on stdio, HTTP and npm upstream servers', async () => {
        const calls = [
          [{ name: 'local__add', arguments: { a: 2, b: 40 } }, '42'],
          [{ name: 'remote-web__add', arguments: { a: 1, b: 2 } }, '3'],
          [{ name: 'everything__echo', arguments: { message: 'hello' } }, 'Echo: hello'],
          [{ name: 'everything__get-sum', arguments: { a: 5, b: 6 } }, 'The sum of 5 and 6 is 11.'],
        ];
        for (const [request, expected] of calls) assert.equal(textOf(await gateway.client.callTool(request)), expected);
        assert.ok(httpUpstream.seenAuthorizations.includes(`Bearer ${HTTP_TOKEN}`));
      });

      it('reports each call as an audit event, field by field', async () => {
        await gateway.client.callTool({ name: 'local__echo', arguments: { text: 'héllo' } });
        const [event] = await gateway.runtime.waitForAudits(1, 'local__echo');
        const { durationMs, ...rest } = event;
        assert.ok(Number.isInteger(durationMs) && durationMs >= 0);
        assert.deepEqual(rest, {
          toolName: 'local__echo',
          inputBytes: Buffer.byteLength('{"text":"héllo"}'),
          outputBytes: Buffer.byteLength(JSON.stringify({ content: [{ type: 'text', text: 'héllo' }] })),
          isSuccess: true,
          httpStatus: 200,
          clientName: CLIENT_INFO.name,
          clientVersion: CLIENT_INFO.version,
          piiPolicy: 'off',
          responsePiiPolicy: 'off',
        });
      });

      it('refuses tools outside allowedTools, also when the catalogue lists them', async () => {
        for (const name of ['local__contact', 'local__spawn_grandchild', 'remote-web__echo', 'nobody__echo']) {
          await assert.rejects(gateway.client.callTool({ name, arguments: {} }), /Unknown tool/);
          if (name.startsWith('nobody')) continue;
          const [event] = await gateway.runtime.waitForAudits(1, name);
          assert.equal(event.isSuccess, false);
          assert.equal(event.httpStatus, 403);
        }
        assert.deepEqual(gateway.runtime.audits('nobody__echo'), [], 'a name of no configured server is not audited');
      });

      it('never lets a sensitive value out in a result or a log line', async () => {
        assert.equal(textOf(await gateway.client.callTool({ name: 'local__secret', arguments: {} })), 'token=[REDACTED]');
        for (const line of gateway.runtime.lines) {
          assert.ok(!line.includes(STDIO_TOKEN) && !line.includes(HTTP_TOKEN), 'no secret in stderr');
        }
        assert.ok(gateway.runtime.lines.includes('[INFO] upstream local: starting with token [REDACTED]'));
        assert.ok(gateway.runtime.lines.includes('[INFO] upstream local: @@NUVARI_RUNTIME@@applied:999'), 'upstream marker text is prefixed');
      });

      it('reports failed calls with their error', async () => {
        const failed = await gateway.client.callTool({ name: 'local__fail', arguments: {} });
        assert.equal(failed.isError, true);
        await assert.rejects(gateway.client.callTool({ name: 'local__throw', arguments: {} }), /upstream exploded/);
        const [toolError] = await gateway.runtime.waitForAudits(1, 'local__fail');
        const [thrown] = await gateway.runtime.waitForAudits(1, 'local__throw');
        assert.deepEqual([toolError.isSuccess, toolError.httpStatus, toolError.errorSummary], [false, 500, 'it broke for [EMAIL]']);
        assert.deepEqual([thrown.isSuccess, thrown.httpStatus, thrown.outputBytes], [false, 500, 0]);
        assert.match(thrown.errorSummary, /upstream exploded/);
      });
    });
  }

  it('passes progress notifications of a long call on to the client', async () => {
    const config = runtimeConfig({
      servers: [{ name: 'everything', transportType: 'STDIO', command: process.execPath, args: [EVERYTHING, 'stdio'], tools: ['trigger-long-running-operation'] }],
    });
    for (const mode of ['http', 'stdio']) {
      const { runtime, client } = await startGateway(mode, config);
      try {
        const progress = [];
        const result = await client.callTool({ name: 'everything__trigger-long-running-operation', arguments: { duration: 0.3, steps: 3 } }, undefined, {
          onprogress: (update) => progress.push(update),
        });
        assert.match(textOf(result), /Long running operation completed/);
        // The last update leaves the upstream right before the result, and the SDK client
        // drops progress that it reads after the result; the earlier ones are a step apart.
        assert.deepEqual(progress.slice(0, 2), [1, 2].map((step) => ({ progress: step, total: 3 })), mode);
      } finally {
        await runtime.stop();
      }
    }
  });

  it('serves an SSE upstream with its headers', async () => {
    const port = await freePort();
    const server = spawn(process.execPath, [EVERYTHING, 'sse'], { env: { PATH: process.env.PATH, PORT: String(port) }, stdio: ['ignore', 'ignore', 'pipe'] });
    try {
      await withTimeout(
        new Promise((resolve) => server.stderr.on('data', (chunk) => chunk.toString().includes('running on port') && resolve())),
        WAIT_MS,
        'the SSE server',
      );
      const config = runtimeConfig({
        servers: [{ name: 'sse', transportType: 'SSE', url: `http://127.0.0.1:${port}/sse`, headers: { 'X-Api-Key': 'k' }, tools: ['echo'] }],
      });
      const { runtime, client } = await startGateway('http', config);
      try {
        assert.equal(textOf(await client.callTool({ name: 'sse__echo', arguments: { message: 'over sse' } })), 'Echo: over sse');
      } finally {
        await runtime.stop();
      }
    } finally {
      server.kill();
    }
  });

  it('an upstream that cannot start fails its calls only', async () => {
    // A missing file, an empty command, a folder and a file that is not executable.
    const commands = { missing: '/nonexistent/mcp-server', empty: '', folder: '/tmp', plain: join(FIXTURES, 'upstream_tools.mjs') };
    const config = runtimeConfig({
      servers: [
        ...Object.entries(commands).map(([name, command]) => ({ name, transportType: 'STDIO', command, tools: ['x'] })),
        stdioFixtureServer('ok', { tools: ['add'] }),
      ],
    });
    const { runtime, client } = await startGateway('http', config);
    try {
      for (const [name, command] of Object.entries(commands)) {
        await assert.rejects(client.callTool({ name: `${name}__x`, arguments: {} }), {
          message: `MCP error -32603: The upstream server ${name} failed: cannot connect: spawn ${command} ENOENT`,
        });
        const [event] = await runtime.waitForAudits(1, `${name}__x`);
        assert.deepEqual([event.isSuccess, event.httpStatus], [false, 500]);
      }
      assert.equal(textOf(await client.callTool({ name: 'ok__add', arguments: { a: 1, b: 1 } })), '2');
    } finally {
      await runtime.stop();
    }
  });
});

describe('upstream failures', () => {
  it('reconnects to an HTTP upstream that restarted and forgot the session', async () => {
    let upstream = await startHttpUpstream({ token: HTTP_TOKEN, stateful: true });
    const config = runtimeConfig({
      servers: [{ name: 'web', transportType: 'STREAMABLE_HTTP', url: upstream.url, headers: { Authorization: `Bearer ${HTTP_TOKEN}` }, tools: ['add'] }],
    });
    const { runtime, client } = await startGateway('http', config);
    try {
      assert.equal(textOf(await client.callTool({ name: 'web__add', arguments: { a: 1, b: 1 } })), '2');
      upstream = await upstream.restart();
      await assert.rejects(client.callTool({ name: 'web__add', arguments: { a: 1, b: 2 } }), /The upstream server web failed/);
      assert.equal(textOf(await client.callTool({ name: 'web__add', arguments: { a: 1, b: 3 } })), '4');
    } finally {
      await runtime.stop();
      await upstream.close();
    }
  });

  it('starts a stdio upstream again after it exited', async () => {
    const config = runtimeConfig({ servers: [stdioFixtureServer('again', { tools: ['add', 'spawn_grandchild'] })] });
    const { runtime, client } = await startGateway('http', config);
    try {
      assert.equal(textOf(await client.callTool({ name: 'again__add', arguments: { a: 1, b: 1 } })), '2');
      const grandchild = Number(textOf(await client.callTool({ name: 'again__spawn_grandchild', arguments: {} })));
      // The grandchild shares the server's process group: end the whole group.
      const group = Number(execFileSync('ps', ['-o', 'pgid=', '-p', String(grandchild)]).toString().trim());
      process.kill(-group, 'SIGKILL');
      await waitUntilGone(grandchild);
      // The call racing the runtime's notice of the exit may fail; one of a few must succeed.
      let answer;
      for (let attempt = 0; attempt < 5 && answer === undefined; attempt += 1) {
        answer = await client
          .callTool({ name: 'again__add', arguments: { a: 2, b: 2 } })
          .then(textOf, () => new Promise((resolve) => setTimeout(resolve, 50)));
      }
      assert.equal(answer, '4');
    } finally {
      await runtime.stop();
    }
  });
});

// The parent of a process, 0 when it is gone already.
function parentOf(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
  } catch {
    return 0;
  }
}

function ancestryIncludes(pid, ancestor) {
  for (let current = pid; current > 1; current = parentOf(current)) if (current === ancestor) return true;
  return false;
}

describe('configuration changes', () => {
  it('keeps sessions, announces the new tool list, and ends a dropped server with its process group', async () => {
    const first = runtimeConfig({ servers: [stdioFixtureServer('a', { tools: ['spawn_grandchild'] })] });
    const { runtime, client } = await startGateway('http', first);
    try {
      const grandchild = Number(textOf(await client.callTool({ name: 'a__spawn_grandchild', arguments: {} })));
      assert.ok(processAlive(grandchild));
      const listChanged = new Promise((resolve) => {
        client.fallbackNotificationHandler = async (notification) => {
          if (notification.method === 'notifications/tools/list_changed') resolve();
        };
      });
      assert.equal(await runtime.configure(2, runtimeConfig({ servers: [stdioFixtureServer('b', { tools: ['add'] })] })), 'applied');
      await withTimeout(listChanged, WAIT_MS, 'tools/list_changed');
      assert.deepEqual((await client.listTools()).tools.map((tool) => tool.name), ['b__add']);
      await waitUntilGone(grandchild);
      await assert.rejects(client.callTool({ name: 'a__spawn_grandchild', arguments: {} }), /Unknown tool/);
      assert.equal(textOf(await client.callTool({ name: 'b__add', arguments: { a: 3, b: 4 } })), '7');
    } finally {
      await runtime.stop();
    }
  });

  it('ends every upstream and what it started when the runtime is killed with SIGKILL', async () => {
    const config = runtimeConfig({
      servers: [
        stdioFixtureServer('doomed', { tools: ['spawn_grandchild'] }),
        { name: 'everything', transportType: 'STDIO', command: process.execPath, args: [EVERYTHING, 'stdio'], tools: ['echo'] },
      ],
    });
    const { runtime, client } = await startGateway('http', config);
    const grandchild = Number(textOf(await client.callTool({ name: 'doomed__spawn_grandchild', arguments: {} })));
    assert.equal(textOf(await client.callTool({ name: 'everything__echo', arguments: { message: 'hi' } })), 'Echo: hi');
    const upstreams = readdirSync('/proc')
      .filter((entry) => /^\d+$/.test(entry))
      .map(Number)
      .filter((pid) => pid !== runtime.child.pid && groupMembers(pid).includes(pid) && ancestryIncludes(pid, runtime.child.pid));
    const members = upstreams.flatMap((leader) => groupMembers(leader));
    assert.ok(members.includes(grandchild) && upstreams.length === 2, `two upstream groups with the grandchild: ${members}`);
    runtime.child.kill('SIGKILL');
    await runtime.exit;
    for (const pid of members) await waitUntilGone(pid);
  });

  it('keeps an unchanged upstream running across configurations and ends it with the program', async () => {
    const server = stdioFixtureServer('keep', { tools: ['spawn_grandchild'] });
    const { runtime, client } = await startGateway('http', runtimeConfig({ servers: [server] }));
    const grandchild = Number(textOf(await client.callTool({ name: 'keep__spawn_grandchild', arguments: {} })));
    assert.equal(await runtime.configure(2, runtimeConfig({ servers: [{ ...server, policy: { response: 'mask' } }] })), 'applied');
    assert.ok(processAlive(grandchild), 'a policy change does not restart the upstream');
    runtime.child.stdin.end();
    assert.equal((await runtime.exited()).code, 0);
    await waitUntilGone(grandchild);
  });
});
