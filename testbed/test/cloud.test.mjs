import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { EMBEDDING_DIMENSIONS, embedText } from '../lib/cloud.mjs';
import { MANAGER, signInTokens, start } from './helpers.mjs';

const API = 'https://api.nuvari.test';
let bed;
let token;
before(async () => {
  bed = await start();
  ({ tokens: { access_token: token } } = await signInTokens(bed));
});
after(() => bed.testbed.stop());

describe('tenant lookup', () => {
  const cases = [
    ['a known code', 'acme', 200],
    ['an unknown code', 'nobody', 404],
    ['a code in upper case', 'ACME', 404],
    ['an encoded slash', 'ac%2Fme', 404],
    ['a malformed escape', 'ac%E0me', 400],
  ];
  for (const [name, code, status] of cases) {
    test(`answers ${status} for ${name}`, async () => {
      const reply = await bed.send(`${API}/v1/organizations/${code}/connection`);
      assert.equal(reply.status, status);
      if (status === 200) assert.deepEqual(reply.json(), { managerUrl: `${MANAGER}/t/acme` });
    });
  }

  test('a scripted 429 is answered once, then the lookup works again', async () => {
    await bed.control('POST', '/replies', { service: 'api', path: '/v1/organizations/acme/connection', status: 429,
      body: { error: 'slow down' } });
    assert.equal((await bed.send(`${API}/v1/organizations/acme/connection`)).status, 429);
    assert.equal((await bed.send(`${API}/v1/organizations/acme/connection`)).status, 200);
  });
});

describe('tool-search embeddings', () => {
  const embed = (body, headers = { authorization: `Bearer ${token}` }) => bed.send(`${API}/v1/tool-search/embeddings`,
    { method: 'POST', headers, body });

  test('answers one repeatable unit vector per text', async () => {
    const texts = ['search: Searches the documents', 'fetch: Fetches a page', 'search: Searches the documents'];
    const first = await embed({ model: 'text-embedding-3-small', texts });
    assert.equal(first.status, 200);
    const body = first.json();
    assert.equal(body.model, 'text-embedding-3-small');
    assert.equal(body.embeddings.length, 3);
    for (const vector of body.embeddings) {
      assert.equal(vector.length, EMBEDDING_DIMENSIONS);
      assert.ok(Math.abs(Math.hypot(...vector) - 1) < 1e-5);
    }
    assert.deepEqual(body.embeddings[0], body.embeddings[2]);
    assert.notDeepEqual(body.embeddings[0], body.embeddings[1]);
    const second = (await embed({ model: 'text-embedding-3-small', texts: [texts[1]] })).json();
    assert.deepEqual(second.embeddings[0], body.embeddings[1]);
    assert.deepEqual(embedText(texts[1]), body.embeddings[1]);
  });

  const refusals = [
    ['another model', { model: 'text-embedding-3-large', texts: ['a'] }, 400],
    ['no texts', { model: 'text-embedding-3-small', texts: [] }, 400],
    ['a text that is a number', { model: 'text-embedding-3-small', texts: ['a', 1] }, 400],
    ['a body that is an array', [], 400],
  ];
  for (const [name, body, status] of refusals) {
    test(`refuses ${name}`, async () => {
      const reply = await embed(body);
      assert.equal(reply.status, status);
      assert.equal(typeof reply.json().error, 'string');
    });
  }

  for (const [name, headers] of [['no bearer', {}], ['an unknown bearer', { authorization: 'Bearer nope' }]]) {
    test(`refuses ${name} with 401`, async () => {
      const reply = await embed({ model: 'text-embedding-3-small', texts: ['a'] }, headers);
      assert.equal(reply.status, 401);
    });
  }
});
