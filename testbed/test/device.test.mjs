import assert from 'node:assert/strict';
import { after, before, beforeEach, describe, test } from 'node:test';
import * as jose from 'jose';

import {
  MANAGER, deviceKey, deviceRequest, dpopProof, registration, signInTokens, start,
} from './helpers.mjs';

let bed;
let token;
let key;
before(async () => {
  bed = await start();
  ({ tokens: { access_token: token } } = await signInTokens(bed));
  key = await deviceKey();
});
after(() => bed.testbed.stop());

const send = (options) => deviceRequest(bed.send, { key, token, ...options });

async function register(overrides = {}) {
  const reply = await send({ method: 'POST', path: '/api/desktop/v1/devices', body: registration(overrides) });
  assert.equal(reply.status, 201, reply.text);
  return reply.json().deviceId;
}

const statusReport = {
  appVersion: '0.4.21',
  policyVersion: '2026-01-01.1',
  tools: { 'claude-code': { state: 'configured', observedAt: '2026-12-01T00:00:00+00:00' } },
  cowork: { detected: false },
};

async function lastRequest() {
  const entries = await bed.control('GET', '/requests?service=manager');
  return entries.at(-1);
}

describe('the device API with valid proofs', () => {
  test('registers, fetches tokens and policy and reports status', async () => {
    const body = registration();
    const registered = await send({ method: 'POST', path: '/api/desktop/v1/devices', body });
    assert.equal(registered.status, 201);
    const reply = registered.json();
    assert.deepEqual(Object.keys(reply).sort(), ['deviceId', 'organizationId', 'organizationName', 'ownerEmail']);
    assert.equal(reply.organizationId, 'org-acme');
    assert.equal(reply.organizationName, 'Acme 株式会社');
    assert.equal(reply.ownerEmail, 'alice@acme.example');
    assert.equal((await lastRequest()).dpop.valid, true);

    const tokens = await send({ method: 'POST', path: `/api/desktop/v1/devices/${reply.deviceId}/otlp-tokens` });
    assert.equal(tokens.status, 200);
    const otlp = tokens.json();
    assert.equal(otlp.endpoint, 'https://otlp.acme.orgs.nuvari.test');
    assert.deepEqual(otlp.tokens.map((entry) => entry.source),
      ['claude_code.otel', 'codex.otel', 'gemini_cli.otel', 'copilot.otel']);
    for (const entry of otlp.tokens) {
      assert.ok(Date.parse(entry.expiresAt) > Date.now() + 29 * 86400 * 1000);
      assert.match(entry.token, /^otlp_/);
    }

    const policy = await send({ method: 'GET', path: '/api/desktop/v1/policy', deviceId: reply.deviceId });
    assert.equal(policy.status, 200);
    const document = policy.json();
    assert.equal(document.managerUrl, MANAGER);
    assert.equal(document.version, '2026-01-01.1');
    assert.deepEqual(document.desktop, { userCanQuit: true });
    assert.equal(document.tools['claude-code'].tokenSource, 'claude_code.otel');

    const status = await send({ method: 'PUT', path: `/api/desktop/v1/devices/${reply.deviceId}/status`, body: statusReport });
    assert.equal(status.status, 204);
    const stored = await bed.control('GET', `/orgs/acme/devices/${reply.deviceId}`);
    assert.deepEqual(stored.lastStatus.report, statusReport);
    assert.equal(stored.installationId, body.installationId);
    assert.equal(stored.policyFetches, 1);
  });

  test('registering the same installation again keeps its device id', async () => {
    const installationId = registration().installationId;
    const first = await register({ installationId });
    const second = await register({ installationId, previousInstallationId: 'old-installation' });
    assert.equal(second, first);
    const stored = await bed.control('GET', `/orgs/acme/devices/${first}`);
    assert.equal(stored.previousInstallationId, 'old-installation');
  });

  test('the policy follows the organisation state', async () => {
    const deviceId = await register();
    const policy = (await bed.control('GET', '/orgs/acme')).policy;
    await bed.control('PATCH', '/orgs/acme', { policy: { ...policy, version: 'v2', desktop: { userCanQuit: false } } });
    try {
      const reply = (await send({ method: 'GET', path: '/api/desktop/v1/policy', deviceId })).json();
      assert.equal(reply.version, 'v2');
      assert.deepEqual(reply.desktop, { userCanQuit: false });
    } finally {
      await bed.control('PATCH', '/orgs/acme', { policy });
    }
  });
});

describe('proof refusals', () => {
  let deviceId;
  beforeEach(async () => {
    deviceId = await register();
  });

  const policyUrl = `${MANAGER}/api/desktop/v1/policy`;
  const refusals = [
    ['a wrong htu', { claims: { htu: `${MANAGER}/api/desktop/v1/other` } }, /htu/],
    ['an htu on another host', { claims: { htu: 'https://globex.orgs.nuvari.test/api/desktop/v1/policy' } }, /htu/],
    ['a wrong htm', { claims: { htm: 'POST' } }, /htm/],
    ['an iat two minutes old', { claims: { iat: Math.floor(Date.now() / 1000) - 120 } }, /iat/],
    ['an iat in the future', { claims: { iat: Math.floor(Date.now() / 1000) + 120 } }, /iat/],
    ['an ath of another token', { claims: { ath: 'x'.repeat(43) } }, /ath/],
    ['a missing jti', { claims: { jti: undefined } }, /jti/],
    ['the typ jwt', { header: { typ: 'JWT' } }, /typ/],
  ];
  for (const [name, proofOptions, message] of refusals) {
    test(`refuses ${name}`, async () => {
      const reply = await send({ method: 'GET', path: '/api/desktop/v1/policy', deviceId, proofOptions });
      assert.equal(reply.status, 401);
      assert.equal(reply.json().code, 'INVALID_DPOP_PROOF');
      const entry = await lastRequest();
      assert.equal(entry.dpop.valid, false);
      assert.match(entry.dpop.error, message);
    });
  }

  test('refuses a jwk that carries the private key', async () => {
    const exported = await jose.exportJWK(key.privateKey);
    const reply = await send({ method: 'GET', path: '/api/desktop/v1/policy', deviceId,
      proofOptions: { header: { jwk: exported } } });
    assert.equal(reply.status, 401);
    assert.match((await lastRequest()).dpop.error, /private/);
  });

  test('refuses a replayed jti', async () => {
    const proof = await dpopProof(key, 'GET', policyUrl, token);
    const headers = { authorization: `Bearer ${token}`, dpop: proof, 'x-nuvari-device-id': deviceId };
    assert.equal((await bed.send(policyUrl, { headers })).status, 200);
    const replay = await bed.send(policyUrl, { headers });
    assert.equal(replay.status, 401);
    assert.equal(replay.json().code, 'INVALID_DPOP_PROOF');
    assert.match((await lastRequest()).dpop.error, /jti/);
  });

  test('refuses a proof signed by another key than its jwk', async () => {
    const other = await deviceKey();
    const proof = await dpopProof({ privateKey: other.privateKey, jwk: key.jwk }, 'GET', policyUrl, token);
    const reply = await bed.send(policyUrl, { headers: { authorization: `Bearer ${token}`, dpop: proof,
      'x-nuvari-device-id': deviceId } });
    assert.equal(reply.status, 401);
    assert.match((await lastRequest()).dpop.error, /signature/);
  });

  test('refuses a missing proof', async () => {
    const reply = await bed.send(policyUrl, { headers: { authorization: `Bearer ${token}`, 'x-nuvari-device-id': deviceId } });
    assert.equal(reply.status, 401);
    assert.equal(reply.json().code, 'INVALID_DPOP_PROOF');
  });

  test('a changed key gets DEVICE_KEY_MISMATCH until the device registers again', async () => {
    const changed = await deviceKey();
    const reply = await deviceRequest(bed.send, { key: changed, token, method: 'GET', path: '/api/desktop/v1/policy', deviceId });
    assert.equal(reply.status, 401);
    assert.equal(reply.json().code, 'DEVICE_KEY_MISMATCH');
    assert.equal((await lastRequest()).dpop.valid, true);
  });

  test('a missing device id header is refused on the policy', async () => {
    const reply = await send({ method: 'GET', path: '/api/desktop/v1/policy' });
    assert.equal(reply.status, 400);
    assert.equal(reply.json().code, 'DEVICE_ID_REQUIRED');
  });

  test('an unknown bearer gets 401 without a session code on every device endpoint', async () => {
    const endpoints = [
      ['POST', '/api/desktop/v1/devices', registration()],
      ['POST', `/api/desktop/v1/devices/${deviceId}/otlp-tokens`, undefined],
      ['GET', '/api/desktop/v1/policy', undefined],
      ['PUT', `/api/desktop/v1/devices/${deviceId}/status`, statusReport],
    ];
    for (const [method, path, body] of endpoints) {
      const reply = await deviceRequest(bed.send, { key, token: 'not-issued', method, path, body, deviceId });
      assert.equal(reply.status, 401, path);
      assert.equal(reply.json().code, 'UNAUTHORIZED');
    }
  });
});

describe('manager error codes', () => {
  test('DEVICE_NOT_FOUND for an unknown device', async () => {
    for (const [method, path, deviceId] of [
      ['GET', '/api/desktop/v1/policy', 'dev-acme-9999'],
      ['POST', '/api/desktop/v1/devices/dev-acme-9999/otlp-tokens', undefined],
      ['PUT', '/api/desktop/v1/devices/dev-acme-9999/status', undefined],
    ]) {
      const reply = await send({ method, path, deviceId, body: method === 'PUT' ? statusReport : undefined });
      assert.equal(reply.status, 404, path);
      assert.equal(reply.json().code, 'DEVICE_NOT_FOUND');
    }
  });

  test('DEVICE_NOT_FOUND for another user\'s device', async () => {
    const deviceId = await register();
    const bob = (await signInTokens(bed, 'bob')).tokens.access_token;
    const reply = await deviceRequest(bed.send, { key, token: bob, method: 'GET', path: '/api/desktop/v1/policy', deviceId });
    assert.equal(reply.status, 404);
    assert.equal(reply.json().code, 'DEVICE_NOT_FOUND');
  });

  test('DEVICE_REVOKED after the control port revokes the device', async () => {
    const deviceId = await register();
    await bed.control('POST', `/orgs/acme/devices/${deviceId}/revoke`);
    const reply = await send({ method: 'GET', path: '/api/desktop/v1/policy', deviceId });
    assert.equal(reply.status, 403);
    assert.equal(reply.json().code, 'DEVICE_REVOKED');
  });

  test('DEVICE_REPLACED after the control port replaces the device', async () => {
    const installationId = registration().installationId;
    const deviceId = await register({ installationId });
    await bed.control('POST', `/orgs/acme/devices/${deviceId}/replace`);
    const reply = await send({ method: 'POST', path: `/api/desktop/v1/devices/${deviceId}/otlp-tokens` });
    assert.equal(reply.status, 409);
    assert.equal(reply.json().code, 'DEVICE_REPLACED');
    const replacement = await register({ previousInstallationId: installationId });
    assert.notEqual(replacement, deviceId);
  });

  test('SESSION_REVOKED after the control port revokes the session', async () => {
    const bob = (await signInTokens(bed, 'bob')).tokens.access_token;
    const bobKey = await deviceKey();
    const registered = await deviceRequest(bed.send, { key: bobKey, token: bob, method: 'POST',
      path: '/api/desktop/v1/devices', body: registration() });
    assert.equal(registered.status, 201);
    await bed.control('POST', '/orgs/acme/sessions/revoke', { username: 'bob' });
    const reply = await deviceRequest(bed.send, { key: bobKey, token: bob, method: 'GET',
      path: '/api/desktop/v1/policy', deviceId: registered.json().deviceId });
    assert.equal(reply.status, 401);
    assert.equal(reply.json().code, 'SESSION_REVOKED');
  });

  test('SESSION_REVOKED also for opaque access tokens', async () => {
    await bed.control('PATCH', '/orgs/acme', { accessTokenFormat: 'opaque' });
    try {
      const bob = (await signInTokens(bed, 'bob')).tokens.access_token;
      const bobKey = await deviceKey();
      const registered = await deviceRequest(bed.send, { key: bobKey, token: bob, method: 'POST',
        path: '/api/desktop/v1/devices', body: registration() });
      assert.equal(registered.status, 201);
      await bed.control('POST', '/orgs/acme/sessions/revoke', { sub: 'acme-user-bob' });
      const reply = await deviceRequest(bed.send, { key: bobKey, token: bob, method: 'POST',
        path: `/api/desktop/v1/devices/${registered.json().deviceId}/otlp-tokens` });
      assert.equal(reply.status, 401);
      assert.equal(reply.json().code, 'SESSION_REVOKED');
    } finally {
      await bed.control('PATCH', '/orgs/acme', { accessTokenFormat: 'jwt' });
    }
  });

  test('an unknown device path is 404 without a code', async () => {
    const reply = await send({ method: 'GET', path: '/api/desktop/v2/policy' });
    assert.equal(reply.status, 404);
    assert.equal(reply.json().code, undefined);
  });

  const badBodies = [
    ['a registration without installationId', 'POST', '/api/desktop/v1/devices', registration({ installationId: undefined })],
    ['a registration with a numeric machineId', 'POST', '/api/desktop/v1/devices', registration({ machineId: 5 })],
    ['a registration that is an array', 'POST', '/api/desktop/v1/devices', []],
  ];
  for (const [name, method, path, body] of badBodies) {
    test(`refuses ${name} with 400`, async () => {
      const reply = await send({ method, path, body });
      assert.equal(reply.status, 400);
      assert.equal(reply.json().code, 'INVALID_REQUEST');
    });
  }

  test('refuses a status report without tools', async () => {
    const deviceId = await register();
    const reply = await send({ method: 'PUT', path: `/api/desktop/v1/devices/${deviceId}/status`,
      body: { ...statusReport, tools: undefined } });
    assert.equal(reply.status, 400);
    assert.equal(reply.json().code, 'INVALID_REQUEST');
  });
});
