// Outbound HTTP: upstreams and the embedding service are reached through the proxy of the
// environment (NO_PROXY respected), and test builds follow NUVARI_TEST_CONFIG's CA and loopback
// host map, which a release build ignores.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import https from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { promisify } from 'node:util';
import { EMBEDDINGS, startProxy } from './fixtures/forward_proxy.mjs';
import { startHttpUpstream } from './fixtures/http_upstream.mjs';
import { RuntimeProcess, SIDECAR_ROOT, assertWellFormedStderr, connectHttpClient, runtimeConfig, textOf } from './harness.mjs';

const run = promisify(execFile);
const TOKEN = 'outbound-bearer-1f9a';

function searchConfig(endpoint, servers = []) {
  return runtimeConfig({
    servers,
    dynamicSearch: true,
    toolSearch: { bearerToken: TOKEN, endpoint, model: 'text-embedding-3-small' },
  });
}

async function search(runtime, config) {
  const url = await runtime.ready();
  assert.equal(await runtime.configure(1, config), 'applied');
  const client = await connectHttpClient(url);
  try {
    return textOf(await client.callTool({ name: 'search_tools', arguments: { query: 'anything' } }));
  } finally {
    await client.close();
  }
}

describe('outbound HTTP through the proxy of the environment', () => {
  let upstream;
  let proxy;
  before(async () => {
    upstream = await startHttpUpstream({ token: TOKEN });
    proxy = await startProxy();
  });
  after(() => Promise.all([upstream.close(), proxy.close()]));

  it('reaches an upstream and the embedding service through HTTP_PROXY, and 127.0.0.1 directly under NO_PROXY', async () => {
    const port = new URL(upstream.url).port;
    const headers = { Authorization: `Bearer ${TOKEN}` };
    const config = searchConfig('http://embeddings.invalid/v1/tool-search/embeddings', [
      { name: 'proxied', transportType: 'STREAMABLE_HTTP', url: `http://mcp-upstream.invalid:${port}/mcp`, headers },
      { name: 'direct', transportType: 'STREAMABLE_HTTP', url: upstream.url, headers },
    ]);
    const runtime = new RuntimeProcess({ mode: 'http', env: { HTTP_PROXY: proxy.url, NO_PROXY: '127.0.0.1' } });
    try {
      assert.equal(await search(runtime, config), '[]');
      const client = await connectHttpClient(await runtime.ready());
      assert.equal(textOf(await client.callTool({ name: 'proxied__add', arguments: { a: 1, b: 2 } })), '3');
      assert.equal(textOf(await client.callTool({ name: 'direct__add', arguments: { a: 2, b: 2 } })), '4');
      await client.close();
    } finally {
      await runtime.stop();
    }
    assert.ok(proxy.seen.includes('http://embeddings.invalid/v1/tool-search/embeddings'));
    assert.ok(proxy.seen.includes(`http://mcp-upstream.invalid:${port}/mcp`));
    assert.ok(proxy.seen.every((url) => !url.includes('127.0.0.1')), 'NO_PROXY hosts are not proxied');
    // Nothing on the way (the HTTP client's own notices included) writes an untagged line.
    assertWellFormedStderr(runtime);
  });
});

describe('the test network of NUVARI_TEST_CONFIG', () => {
  let folder;
  let service;
  let testConfig;
  before(async () => {
    folder = mkdtempSync(join(tmpdir(), 'nuvari-outbound-test-'));
    const file = (name) => join(folder, name);
    const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
    await run('openssl', ['req', '-x509', ...ec, '-keyout', file('ca.key'), '-out', file('ca.pem'), '-days', '1', '-subj', '/CN=Outbound Test CA']);
    await run('openssl', ['req', ...ec, '-keyout', file('leaf.key'), '-out', file('leaf.csr'), '-subj', '/CN=api.nuvari.test']);
    writeFileSync(file('leaf.ext'), 'subjectAltName=DNS:api.nuvari.test\n');
    await run('openssl', ['x509', '-req', '-in', file('leaf.csr'), '-CA', file('ca.pem'), '-CAkey', file('ca.key'), '-CAcreateserial', '-out', file('leaf.pem'), '-days', '1', '-extfile', file('leaf.ext')]);
    const { readFileSync } = await import('node:fs');
    const server = https.createServer({ key: readFileSync(file('leaf.key')), cert: readFileSync(file('leaf.pem')) }, (req, res) => {
      req.resume();
      req.on('end', () => res.writeHead(200, { 'content-type': 'application/json' }).end(EMBEDDINGS));
    });
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    service = server;
    testConfig = file('test-config.json');
    writeFileSync(testConfig, JSON.stringify({ extraCaFile: file('ca.pem'), loopbackHosts: { '*.nuvari.test': server.address().port } }));
  });
  after(() => {
    service.close();
    rmSync(folder, { recursive: true, force: true });
  });

  const ENDPOINT = 'https://api.nuvari.test/v1/tool-search/embeddings';

  it('reaches the test API over TLS with the test CA in a test build', async () => {
    const runtime = new RuntimeProcess({ mode: 'http', env: { NUVARI_TEST_CONFIG: testConfig } });
    try {
      assert.equal(await search(runtime, searchConfig(ENDPOINT)), '[]');
    } finally {
      await runtime.stop();
    }
  });

  it('tunnels to the test API through HTTPS_PROXY, trusting the test CA', async () => {
    const proxy = await startProxy();
    const port = service.address().port;
    const caOnly = join(folder, 'ca-only.json');
    writeFileSync(caOnly, JSON.stringify({ extraCaFile: join(folder, 'ca.pem') }));
    const runtime = new RuntimeProcess({ mode: 'http', env: { HTTPS_PROXY: proxy.url, NUVARI_TEST_CONFIG: caOnly } });
    try {
      assert.equal(await search(runtime, searchConfig(`https://api.nuvari.test:${port}/v1/tool-search/embeddings`)), '[]');
      assert.deepEqual(proxy.seen, [`CONNECT api.nuvari.test:${port}`]);
    } finally {
      await runtime.stop();
      proxy.close();
    }
  });

  it('is ignored by a release build', async () => {
    const bundle = join(folder, 'release.mjs');
    await run(process.execPath, [join(SIDECAR_ROOT, 'build.mjs'), '--outfile', bundle]);
    const runtime = new RuntimeProcess({ mode: 'http', bundle, env: { NUVARI_TEST_CONFIG: testConfig } });
    try {
      assert.match(await search(runtime, searchConfig(ENDPOINT)), /^Tool search failed: the embedding service could not be reached/);
    } finally {
      await runtime.stop();
    }
  });

  it('refuses to start on a test configuration of the wrong shape', async () => {
    const broken = join(folder, 'broken.json');
    writeFileSync(broken, JSON.stringify({ loopbackHosts: { 'api.nuvari.test': 70000 } }));
    const runtime = new RuntimeProcess({ mode: 'http', env: { NUVARI_TEST_CONFIG: broken } });
    assert.equal((await runtime.exited()).code, 2);
    assert.ok(runtime.lines.includes('[WARN] mcp-runtime: NUVARI_TEST_CONFIG: loopbackHosts must map host patterns to ports'));
  });
});
