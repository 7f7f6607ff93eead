// Dynamic tool search against a fake embedding service.
import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, it } from 'node:test';
import { RuntimeProcess, connectHttpClient, runtimeConfig, stdioFixtureServer, textOf } from './harness.mjs';

const TOKEN = 'embedding-bearer-5e2b';
const MODEL = 'text-embedding-3-small';
// Three directions of meaning; queries and tools are placed along them.
const VECTORS = {
  'add numbers': [1, 0.1, 0],
  'repeat text': [0, 1, 0.1],
  'send mail': [0.1, 0, 1],
};

async function startEmbeddingService() {
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const chunks = [];
    for await (const chunk of req) chunks.push(chunk);
    const body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    requests.push({ authorization: req.headers.authorization, body });
    if (req.headers.authorization !== `Bearer ${TOKEN}`) {
      res.writeHead(401).end('{"error":"unauthorized"}');
      return;
    }
    const vector = VECTORS[body.texts[0]];
    if (!vector) {
      res.writeHead(503).end('{"error":"down"}');
      return;
    }
    res.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify({ model: MODEL, embeddings: [vector] }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { endpoint: `http://127.0.0.1:${server.address().port}/v1/tool-search/embeddings`, requests, close: () => server.close() };
}

function searchConfig(service, { withToolSearch = true, token = TOKEN } = {}) {
  return runtimeConfig({
    servers: [stdioFixtureServer('fx', { tools: ['add', 'echo', 'contact'], policy: { response: 'mask' } })],
    dynamicSearch: true,
    toolSearch: withToolSearch ? { bearerToken: token, endpoint: service.endpoint, model: MODEL } : undefined,
    embeddings: { fx__add: [0.9, 0.2, 0], fx__echo: [0.1, 0.9, 0], fx__contact: [0, 0.2, 0.9] },
  });
}

describe('dynamic tool search', () => {
  let service;
  let runtime;
  let client;
  before(async () => {
    service = await startEmbeddingService();
    runtime = new RuntimeProcess({ mode: 'http' });
    const url = await runtime.ready();
    client = await connectHttpClient(url);
  });
  after(async () => {
    await runtime.stop();
    service.close();
  });

  it('shows search_tools and call_tool instead of the tools', async () => {
    assert.equal(await runtime.configure(1, searchConfig(service)), 'applied');
    assert.deepEqual((await client.listTools()).tools.map((tool) => tool.name), ['search_tools', 'call_tool']);
  });

  it('ranks the tools by cosine similarity with the embedded query', async () => {
    for (const [query, best] of [['add numbers', 'fx__add'], ['repeat text', 'fx__echo'], ['send mail', 'fx__contact']]) {
      const matches = JSON.parse(textOf(await client.callTool({ name: 'search_tools', arguments: { query } })));
      assert.equal(matches.length, 3);
      assert.equal(matches[0].name, best, query);
      assert.ok(matches[0].score > matches[1].score && matches[1].score >= matches[2].score);
      assert.deepEqual(matches[0].inputSchema, { type: 'object' });
    }
    const limited = JSON.parse(textOf(await client.callTool({ name: 'search_tools', arguments: { query: 'add numbers', limit: 1 } })));
    assert.deepEqual(limited.map((match) => match.name), ['fx__add']);
    const last = service.requests.at(-1);
    assert.equal(last.authorization, `Bearer ${TOKEN}`);
    assert.deepEqual(last.body, { model: MODEL, texts: ['add numbers'] });
  });

  it('calls a found tool through call_tool under its own policy and audit name', async () => {
    assert.equal(textOf(await client.callTool({ name: 'call_tool', arguments: { name: 'fx__add', arguments: { a: 20, b: 22 } } })), '42');
    assert.equal(textOf(await client.callTool({ name: 'call_tool', arguments: { name: 'fx__contact' } })), 'Mail [EMAIL] or call [PHONE]; card [CREDIT_CARD].');
    const [event] = await runtime.waitForAudits(1, 'fx__add');
    assert.deepEqual([event.isSuccess, event.responsePiiPolicy], [true, 'mask']);
    await assert.rejects(client.callTool({ name: 'call_tool', arguments: { name: 'fx__spawn_grandchild' } }), /Unknown tool/);
    await assert.rejects(client.callTool({ name: 'call_tool', arguments: { arguments: {} } }), /needs the tool name/);
  });

  it('reports a failing embedding service as a tool error without the token', async () => {
    const failed = await client.callTool({ name: 'search_tools', arguments: { query: 'unknown meaning' } });
    assert.equal(failed.isError, true);
    assert.equal(textOf(failed), 'Tool search failed: the embedding service answered HTTP 503');
    assert.equal(await runtime.configure(2, searchConfig(service, { token: 'expired' })), 'applied');
    const refused = await client.callTool({ name: 'search_tools', arguments: { query: 'add numbers' } });
    assert.equal(textOf(refused), 'Tool search failed: the embedding service answered HTTP 401');
    await assert.rejects(client.callTool({ name: 'search_tools', arguments: { query: ' ' } }), /non-empty "query"/);
    assert.ok(runtime.lines.every((line) => !line.includes(TOKEN)));
  });

  it('lists the tools without an embedding beside search_tools and finds only the embedded ones', async () => {
    const config = runtimeConfig({
      servers: [stdioFixtureServer('fx', { tools: ['add', 'echo', 'contact'] }), stdioFixtureServer('open')],
      dynamicSearch: true,
      toolSearch: { bearerToken: TOKEN, endpoint: service.endpoint, model: MODEL },
      embeddings: { fx__add: [0.9, 0.2, 0], fx__echo: [0.1, 0.9, 0] },
    });
    assert.equal(await runtime.configure(3, config), 'applied');
    const listed = (await client.listTools()).tools.map((tool) => tool.name);
    assert.deepEqual(listed.slice(0, 3), ['search_tools', 'call_tool', 'fx__contact']);
    assert.ok(listed.includes('open__add') && listed.includes('open__grow'), 'tools discovered at run time are listed');
    assert.ok(!listed.includes('fx__add') && !listed.includes('fx__echo'), 'embedded tools stay behind search');
    const matches = JSON.parse(textOf(await client.callTool({ name: 'search_tools', arguments: { query: 'send mail' } })));
    assert.deepEqual(matches.map((match) => match.name).sort(), ['fx__add', 'fx__echo']);
    assert.equal(textOf(await client.callTool({ name: 'open__add', arguments: { a: 1, b: 1 } })), '2');
    assert.equal(textOf(await client.callTool({ name: 'call_tool', arguments: { name: 'open__add', arguments: { a: 2, b: 2 } } })), '4');
  });

  it('lists the tools themselves when no tool search block is given', async () => {
    assert.equal(await runtime.configure(4, searchConfig(service, { withToolSearch: false })), 'applied');
    assert.deepEqual((await client.listTools()).tools.map((tool) => tool.name), ['fx__add', 'fx__echo', 'fx__contact']);
    await assert.rejects(client.callTool({ name: 'search_tools', arguments: { query: 'add numbers' } }), /Unknown tool/);
  });
});
