import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { catalogItem } from '../lib/state.mjs';
import { ISSUER, MANAGER, signInTokens, start } from './helpers.mjs';

let bed;
let token;
before(async () => {
  bed = await start();
  ({ tokens: { access_token: token } } = await signInTokens(bed));
});
after(() => bed.testbed.stop());

const bearer = (value = token) => ({ authorization: `Bearer ${value}` });

function auditRecord(id, overrides = {}) {
  return {
    sourceInstallationId: '0123456789abcdef0123456789abcdef',
    sourceAuditLogId: id,
    mcpServerId: '1',
    toolName: 'search',
    method: 'tools/call',
    httpStatus: 200,
    durationMs: 12,
    inputBytes: 100,
    outputBytes: 2000,
    occurredAt: '2026-12-01T10:00:00.123+00:00',
    ...overrides,
  };
}

describe('issuer lookup', () => {
  const cases = [
    ['the organisation\'s issuer', `?issuer=${encodeURIComponent(ISSUER)}`, 200],
    ['another realm', `?issuer=${encodeURIComponent('https://login.nuvari.test/realms/tenant-other')}`, 404],
    ['the issuer with a trailing slash', `?issuer=${encodeURIComponent(`${ISSUER}/`)}`, 404],
    ['no issuer', '', 400],
    ['two issuers', `?issuer=a&issuer=b`, 400],
  ];
  for (const [name, query, status] of cases) {
    test(`answers ${status} for ${name}`, async () => {
      const reply = await bed.send(`${MANAGER}/api/auth/config${query}`);
      assert.equal(reply.status, status);
      if (status === 200) assert.deepEqual(reply.json(), { issuer: ISSUER, tenantSlug: 'acme' });
      else assert.equal(typeof reply.json().error, 'string');
    });
  }

  test('an unknown organisation host is not found', async () => {
    const reply = await bed.send(`https://nobody.orgs.nuvari.test/api/auth/config?issuer=${encodeURIComponent(ISSUER)}`);
    assert.equal(reply.status, 404);
  });
});

describe('bearer tokens', () => {
  const endpoints = [
    ['GET', '/api/desktop/v1/session', undefined],
    ['GET', '/api/desktop/v1/catalogs?limit=200', undefined],
    ['POST', '/api/internal/audit-logs', { logs: [] }],
  ];
  const badTokens = [
    ['no token', undefined],
    ['a forged token', 'eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ4In0.c2ln'],
    ['an opaque token the provider never issued', 'not-issued-anywhere'],
  ];
  for (const [method, path, body] of endpoints) {
    test(`${method} ${path} answers with a good bearer`, async () => {
      const reply = await bed.send(`${MANAGER}${path}`, { method, headers: bearer(), body });
      assert.equal(reply.status, 200);
    });
    for (const [name, value] of badTokens) {
      test(`${method} ${path} refuses ${name} with 401`, async () => {
        const headers = value === undefined ? {} : bearer(value);
        const reply = await bed.send(`${MANAGER}${path}`, { method, headers, body });
        assert.equal(reply.status, 401);
        assert.equal(typeof reply.json().error, 'string');
      });
    }
  }

  test('a token of another organisation\'s realm is refused', async () => {
    await bed.control('POST', '/orgs', { slug: 'globex', realm: 'globex7' });
    const other = await signInTokens(bed, 'alice', { manager: 'https://globex.orgs.nuvari.test',
      issuer: 'https://login.nuvari.test/realms/tenant-globex7' });
    const reply = await bed.send(`${MANAGER}/api/desktop/v1/session`, { headers: bearer(other.tokens.access_token) });
    assert.equal(reply.status, 401);
    const own = await bed.send('https://globex.orgs.nuvari.test/api/desktop/v1/session',
      { headers: bearer(other.tokens.access_token) });
    assert.equal(own.status, 200);
    assert.equal(own.json().organization.slug, 'globex');
  });
});

describe('desktop session', () => {
  test('describes the user and the organisation from the state', async () => {
    const permissions = [{ source: 'USER', scope: 'CATALOG', catalogId: 'context7', effect: 'ALLOW' }];
    await bed.control('PUT', '/orgs/acme/users/alice', { sub: 'acme-user-alice', name: '山田 花子',
      email: 'alice@acme.example', role: 'MEMBER', permissions,
      groups: [{ id: 'g1', name: 'Dev', source: 'SCIM', membershipSource: 'DIRECT' }] });
    const reply = await bed.send(`${MANAGER}/api/desktop/v1/session`, { headers: bearer() });
    const session = reply.json();
    assert.deepEqual(session.user, { id: 'usr-acme-user-alice', sub: 'acme-user-alice', name: '山田 花子',
      email: 'alice@acme.example', role: 'MEMBER' });
    assert.deepEqual(session.organization, { id: 'org-acme', slug: 'acme', name: 'Acme 株式会社', logoUrl: null });
    assert.deepEqual(session.permissions, permissions);
    assert.equal(session.groups[0].name, 'Dev');
    assert.deepEqual(session.orgUnits, []);
    assert.equal(session.policyVersion, '2026-01-01.1');
    assert.equal(session.features.catalog, true);
  });

  test('a revoked session gets 401 and its refresh token dies', async () => {
    const bob = await signInTokens(bed, 'bob');
    await bed.control('POST', '/orgs/acme/sessions/revoke', { username: 'bob' });
    const reply = await bed.send(`${MANAGER}/api/desktop/v1/session`, { headers: bearer(bob.tokens.access_token) });
    assert.equal(reply.status, 401);
    const refresh = await bed.send(bob.config.token_endpoint, { method: 'POST', body: new URLSearchParams({
      grant_type: 'refresh_token', client_id: 'nuvari-desktop', refresh_token: bob.tokens.refresh_token }) });
    assert.equal(refresh.status, 400);
    const again = await signInTokens(bed, 'bob');
    const fresh = await bed.send(`${MANAGER}/api/desktop/v1/session`, { headers: bearer(again.tokens.access_token) });
    assert.equal(fresh.status, 200);
  });
});

describe('the tenant lookup\'s base', () => {
  test('serves the endpoints under /t/{slug} as well as without it', async () => {
    const lookup = (await bed.send(`https://api.nuvari.test/v1/organizations/acme/connection`)).json();
    assert.equal(lookup.managerUrl, `${MANAGER}/t/acme`);
    for (const base of [MANAGER, lookup.managerUrl]) {
      const reply = await bed.send(`${base}/api/desktop/v1/session`, { headers: bearer() });
      assert.equal(reply.status, 200, base);
      assert.equal(reply.json().organization.slug, 'acme');
    }
  });

  test('another organisation\'s path is not found', async () => {
    for (const path of ['/t/globex/api/desktop/v1/session', '/t/acme', '/t/acmeapi/desktop/v1/session']) {
      const reply = await bed.send(`${MANAGER}${path}`, { headers: bearer() });
      assert.equal(reply.status, 404, path);
    }
  });
});

describe('catalogue paging', () => {
  const items = Array.from({ length: 5 }, (_, i) => catalogItem(`item-${i}`));
  before(() => bed.control('PATCH', '/orgs/acme', { catalog: items }));

  async function page(query) {
    return bed.send(`${MANAGER}/api/desktop/v1/catalogs${query}`, { headers: bearer() });
  }

  test('walks every item in order with limit and cursor', async () => {
    const seen = [];
    let query = '?limit=2';
    const cursors = [];
    for (;;) {
      const reply = await page(query);
      assert.equal(reply.status, 200);
      const body = reply.json();
      seen.push(...body.items.map((item) => item.id));
      if (body.nextCursor === null) break;
      cursors.push(body.nextCursor);
      query = `?limit=2&cursor=${encodeURIComponent(body.nextCursor)}`;
    }
    assert.deepEqual(seen, items.map((item) => item.id));
    assert.equal(cursors.length, 2);
  });

  test('one page holds everything with the agent\'s limit', async () => {
    const body = (await page('?limit=200')).json();
    assert.equal(body.items.length, 5);
    assert.equal(body.nextCursor, null);
    assert.deepEqual(body.items[0], items[0]);
  });

  const refusals = [
    ['limit 0', '?limit=0'],
    ['limit 201', '?limit=201'],
    ['a fractional limit', '?limit=1.5'],
    ['a cursor never issued', '?limit=2&cursor=bogus'],
    ['an empty cursor', '?limit=2&cursor='],
    ['a cursor past the end', `?limit=2&cursor=${Buffer.from('offset:9').toString('base64url')}`],
  ];
  for (const [name, query] of refusals) {
    test(`refuses ${name} with 400`, async () => {
      const reply = await page(query);
      assert.equal(reply.status, 400);
      assert.equal(typeof reply.json().error, 'string');
    });
  }

  test('an empty catalogue is one empty page', async () => {
    await bed.control('PATCH', '/orgs/acme', { catalog: [] });
    try {
      assert.deepEqual((await page('?limit=200')).json(), { items: [], nextCursor: null });
    } finally {
      await bed.control('PATCH', '/orgs/acme', { catalog: items });
    }
  });
});

describe('audit upload', () => {
  const upload = (body) => bed.send(`${MANAGER}/api/internal/audit-logs`, { method: 'POST', headers: bearer(), body });

  test('accepts good records and lists the refused ones in rejectedIds', async () => {
    await bed.control('DELETE', '/orgs/acme/audit-logs');
    await bed.control('PATCH', '/orgs/acme', { auditRejectIds: [3] });
    try {
      const logs = [
        auditRecord(1),
        auditRecord(2, { durationMs: -1 }),
        auditRecord(3),
        auditRecord(4, { occurredAt: 'yesterday' }),
        auditRecord(5, { connectionName: 'main', errorCode: 7, toolName: '' }),
        auditRecord(6, { sourceInstallationId: 'not-hex' }),
        { sourceAuditLogId: 7 },
      ];
      const reply = await upload({ logs });
      assert.equal(reply.status, 200);
      assert.deepEqual(reply.json(), { acceptedCount: 2, rejectedIds: [2, 3, 4, 6, 7] });
      const stored = await bed.control('GET', '/orgs/acme/audit-logs');
      assert.deepEqual(stored.map((entry) => entry.record.sourceAuditLogId), [1, 5]);
      assert.equal(stored[0].ownerSub, 'acme-user-alice');
    } finally {
      await bed.control('PATCH', '/orgs/acme', { auditRejectIds: [] });
    }
  });

  test('an empty batch is accepted with no rejected ids', async () => {
    assert.deepEqual((await upload({ logs: [] })).json(), { acceptedCount: 0, rejectedIds: [] });
  });

  const refusals = [
    ['a body that is not JSON', '{not json', 400],
    ['logs that are not an array', { logs: {} }, 400],
    ['more than 100 records', { logs: Array.from({ length: 101 }, (_, i) => auditRecord(i)) }, 413],
  ];
  for (const [name, body, status] of refusals) {
    test(`refuses ${name} with ${status}`, async () => {
      const reply = await bed.send(`${MANAGER}/api/internal/audit-logs`, { method: 'POST',
        headers: { ...bearer(), 'content-type': 'application/json' }, body });
      assert.equal(reply.status, status);
      assert.equal(typeof reply.json().error, 'string');
    });
  }
});
