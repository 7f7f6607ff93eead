// Serving the upstreams' own tools: a connection without allowedTools serves everything its
// upstream lists (and what it lists later), one with allowedTools exactly those.
import assert from 'node:assert/strict';
import { after, before, describe, it } from 'node:test';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { UPSTREAM_TOOL_NAMES } from './fixtures/upstream_tools.mjs';
import { EVERYTHING, WAIT_MS, runtimeConfig, startGateway, stdioFixtureServer, textOf, withTimeout } from './harness.mjs';

// As the agent sends it on a fresh install: no allowedTools and no tools for the discovered
// servers (one of which cannot start); a third names its tools, one of which the catalogue does
// not describe.
function discoveryConfig() {
  const config = runtimeConfig({
    servers: [
      { name: 'everything', transportType: 'STDIO', command: process.execPath, args: [EVERYTHING, 'stdio'] },
      stdioFixtureServer('fx'),
      stdioFixtureServer('named', { tools: ['echo', 'add'] }),
      { name: 'broken', transportType: 'STDIO', command: '/nonexistent/mcp-server' },
    ],
  });
  config.tools = config.tools.filter((tool) => tool.toolName !== 'named__add');
  return config;
}

function nextListChanged(client) {
  return withTimeout(
    new Promise((resolve) => client.setNotificationHandler(ToolListChangedNotificationSchema, () => resolve())),
    WAIT_MS,
    'tools/list_changed',
  );
}

for (const mode of ['http', 'stdio']) {
  describe(`discovery in ${mode} mode`, () => {
    let gateway;
    before(async () => {
      gateway = await startGateway(mode, discoveryConfig());
    });
    after(() => gateway.runtime.stop());

    it('lists every tool of an upstream without allowedTools, and only the named ones of the other', async () => {
      const { tools } = await gateway.client.listTools();
      const byName = new Map(tools.map((tool) => [tool.name, tool]));
      for (const name of ['everything__echo', 'everything__get-sum', 'everything__get-tiny-image']) assert.ok(byName.has(name), name);
      assert.match(byName.get('everything__get-sum').description, /sum/i);
      assert.deepEqual(Object.keys(byName.get('everything__get-sum').inputSchema.properties).sort(), ['a', 'b']);
      assert.deepEqual(
        tools.filter((tool) => tool.name.startsWith('fx__')).map((tool) => tool.name),
        [...UPSTREAM_TOOL_NAMES, 'grow'].map((name) => `fx__${name}`),
      );
      assert.deepEqual(
        tools.filter((tool) => tool.name.startsWith('named__')).map((tool) => [tool.name, tool.description]),
        [
          ['named__echo', 'echo of named'],
          ['named__add', 'add as the upstream describes it'],
        ],
      );
      assert.ok(tools.every((tool) => !tool.name.startsWith('broken__')));
      await gateway.runtime.waitForLine((line) => line.startsWith('[WARN] mcp-runtime: the tools of upstream broken could not be listed: '));
    });

    it('answers a call to a server that cannot list its tools with its failure', async () => {
      await assert.rejects(gateway.client.callTool({ name: 'broken__anything', arguments: {} }), /The upstream server broken failed: .*ENOENT/);
      const [event] = await gateway.runtime.waitForAudits(1, 'broken__anything');
      assert.deepEqual([event.isSuccess, event.httpStatus], [false, 500]);
    });

    it('calls discovered tools, and refuses names the upstream does not list', async () => {
      assert.equal(textOf(await gateway.client.callTool({ name: 'everything__get-sum', arguments: { a: 5, b: 6 } })), 'The sum of 5 and 6 is 11.');
      assert.equal(textOf(await gateway.client.callTool({ name: 'fx__add', arguments: { a: 2, b: 3 } })), '5');
      const [event] = await gateway.runtime.waitForAudits(1, 'everything__get-sum');
      assert.deepEqual([event.isSuccess, event.httpStatus], [true, 200]);
      for (const name of ['fx__nothing', 'named__json']) {
        await assert.rejects(gateway.client.callTool({ name, arguments: {} }), /Unknown tool/);
        const [refused] = await gateway.runtime.waitForAudits(1, name);
        assert.deepEqual([refused.isSuccess, refused.httpStatus], [false, 403]);
      }
    });

    it('passes an upstream tools/list_changed on and lists the new tool', async () => {
      const announced = nextListChanged(gateway.client);
      assert.equal(textOf(await gateway.client.callTool({ name: 'fx__grow', arguments: { name: 'fresh' } })), 'grown');
      await announced;
      const names = (await gateway.client.listTools()).tools.map((tool) => tool.name);
      assert.ok(names.includes('fx__fresh'));
      assert.equal(textOf(await gateway.client.callTool({ name: 'fx__fresh', arguments: {} })), 'fresh grown');
    });
  });
}
