// Outbound connections to a dual-stack host from a machine whose IPv6 routing is broken: the
// runtime falls back to the host's IPv4 address on every Node.js it runs on (Node.js 20 does by
// default, 18 only when told). The host names under dual-stack.test resolve to ::1 (refused)
// first and 127.0.0.1 second, through a lookup preloaded into the runtime.
import assert from 'node:assert/strict';
import http from 'node:http';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { EMBEDDINGS, startProxy } from './fixtures/forward_proxy.mjs';
import { startHttpUpstream } from './fixtures/http_upstream.mjs';
import { FIXTURES, RuntimeProcess, connectHttpClient, runtimeConfig, textOf } from './harness.mjs';

const TOKEN = 'dual-stack-bearer-7c21';
const PRELOAD = { NODE_OPTIONS: `--require ${join(FIXTURES, 'dual_stack_lookup.cjs')}` };

async function callAndSearch(runtime, config, toolName) {
  const url = await runtime.ready();
  assert.equal(await runtime.configure(1, config), 'applied');
  const client = await connectHttpClient(url);
  try {
    const sum = textOf(await client.callTool({ name: toolName, arguments: { a: 1, b: 2 } }));
    const found = textOf(await client.callTool({ name: 'search_tools', arguments: { query: 'anything' } }));
    return { sum, found };
  } finally {
    await client.close();
  }
}

describe('a dual-stack host whose IPv6 address is unreachable', () => {
  let upstream;
  let embeddings;
  let proxy;
  before(async () => {
    upstream = await startHttpUpstream({ token: TOKEN });
    embeddings = http.createServer((req, res) => {
      req.resume();
      req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' }).end(EMBEDDINGS));
    });
    await new Promise((resolve) => embeddings.listen(0, '127.0.0.1', resolve));
    proxy = await startProxy();
  });
  after(() => {
    embeddings.close();
    embeddings.closeAllConnections();
    proxy.close();
    return upstream.close();
  });

  it('reaches an upstream and the embedding service by their IPv4 addresses', async () => {
    const runtime = new RuntimeProcess({ mode: 'http', env: PRELOAD });
    try {
      const upstreamPort = new URL(upstream.url).port;
      const settings = runtimeConfig({
        servers: [{ name: 'dual', transportType: 'STREAMABLE_HTTP', url: `http://upstream.dual-stack.test:${upstreamPort}/mcp`, headers: { Authorization: `Bearer ${TOKEN}` } }],
        dynamicSearch: true,
        toolSearch: { bearerToken: TOKEN, endpoint: `http://embeddings.dual-stack.test:${embeddings.address().port}/v1/embeddings`, model: 'text-embedding-3-small' },
      });
      assert.deepEqual(await callAndSearch(runtime, settings, 'dual__add'), { sum: '3', found: '[]' });
    } finally {
      await runtime.stop();
    }
  });

  it('reaches the proxy of HTTP_PROXY by its IPv4 address', async () => {
    const proxyPort = new URL(proxy.url).port;
    const runtime = new RuntimeProcess({ mode: 'http', env: { ...PRELOAD, HTTP_PROXY: `http://proxy.dual-stack.test:${proxyPort}` } });
    try {
      const upstreamPort = new URL(upstream.url).port;
      const settings = runtimeConfig({
        servers: [{ name: 'dual', transportType: 'STREAMABLE_HTTP', url: `http://mcp-upstream.invalid:${upstreamPort}/mcp`, headers: { Authorization: `Bearer ${TOKEN}` } }],
        dynamicSearch: true,
        toolSearch: { bearerToken: TOKEN, endpoint: 'http://embeddings.invalid/v1/tool-search/embeddings', model: 'text-embedding-3-small' },
      });
      assert.deepEqual(await callAndSearch(runtime, settings, 'dual__add'), { sum: '3', found: '[]' });
      assert.ok(proxy.seen.includes(`http://mcp-upstream.invalid:${upstreamPort}/mcp`));
      assert.ok(proxy.seen.includes('http://embeddings.invalid/v1/tool-search/embeddings'));
    } finally {
      await runtime.stop();
    }
  });
});
