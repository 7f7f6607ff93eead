import assert from 'node:assert/strict';
import http from 'node:http';
import { after, before, describe, test } from 'node:test';
import * as jose from 'jose';

import { signIn } from '../lib/browser.mjs';
import {
  ISSUER, MANAGER, REDIRECT_URI, discovery, pkcePair, signInTokens, signInUrl, start, startParams,
} from './helpers.mjs';

let bed;
before(async () => {
  bed = await start();
});
after(() => bed.testbed.stop());

async function verifyIdToken(idToken, nonce) {
  const config = await discovery(bed.send);
  const keys = jose.createLocalJWKSet((await bed.send(config.jwks_uri)).json());
  const { payload, protectedHeader } = await jose.jwtVerify(idToken, keys,
    { issuer: ISSUER, audience: 'nuvari-desktop', algorithms: ['RS256'] });
  assert.equal(protectedHeader.alg, 'RS256');
  assert.equal(payload.nonce, nonce);
  return payload;
}

const form = (fields) => new URLSearchParams(fields);

describe('discovery', () => {
  test('names the realm issuer without a port and https endpoints', async () => {
    const config = await discovery(bed.send);
    assert.equal(config.issuer, ISSUER);
    for (const key of ['authorization_endpoint', 'token_endpoint', 'userinfo_endpoint', 'jwks_uri', 'end_session_endpoint']) {
      assert.match(config[key], /^https:\/\/login\.nuvari\.test\/realms\/tenant-acme\//, key);
    }
    assert.deepEqual(config.code_challenge_methods_supported, ['S256']);
  });

  test('an unknown realm is not found', async () => {
    const reply = await bed.send('https://login.nuvari.test/realms/tenant-nobody/.well-known/openid-configuration');
    assert.equal(reply.status, 404);
  });
});

describe('a complete sign-in', () => {
  test('code exchange, verified ID token, refresh, userinfo and end session', async () => {
    const { tokens, params, callback, config } = await signInTokens(bed);
    assert.equal(callback.origin + callback.pathname, REDIRECT_URI);
    assert.equal(callback.searchParams.get('state'), params.state);
    assert.equal(callback.searchParams.get('iss'), ISSUER);

    const claims = await verifyIdToken(tokens.id_token, params.nonce);
    assert.deepEqual(
      { sub: claims.sub, name: claims.name, email: claims.email, preferred_username: claims.preferred_username },
      { sub: 'acme-user-alice', name: '山田 花子', email: 'alice@acme.example', preferred_username: 'alice' },
    );
    const access = jose.decodeJwt(tokens.access_token);
    assert.equal(access.exp - access.iat, 300);
    assert.equal(tokens.expires_in, 300);
    assert.ok(tokens.refresh_token);

    const refreshed = await bed.send(config.token_endpoint, { method: 'POST', body: form({
      grant_type: 'refresh_token', client_id: 'nuvari-desktop', refresh_token: tokens.refresh_token, scope: 'openid' }) });
    assert.equal(refreshed.status, 200);
    const renewed = refreshed.json();
    assert.notEqual(renewed.access_token, tokens.access_token);
    assert.equal(jose.decodeJwt(renewed.id_token).sub, 'acme-user-alice');

    const userinfo = await bed.send(config.userinfo_endpoint,
      { headers: { authorization: `Bearer ${renewed.access_token}` } });
    assert.equal(userinfo.status, 200);
    assert.deepEqual(userinfo.json(), { sub: 'acme-user-alice', name: '山田 花子',
      email: 'alice@acme.example', preferred_username: 'alice' });

    const ended = await bed.send(config.end_session_endpoint, { method: 'POST', body: form({
      client_id: 'nuvari-desktop', refresh_token: renewed.refresh_token, id_token_hint: renewed.id_token }) });
    assert.equal(ended.status, 204);
    const record = (await bed.control('GET', '/end-sessions')).at(-1);
    assert.equal(record.refreshToken, renewed.refresh_token);
    assert.equal(record.idTokenHint, renewed.id_token);
    assert.equal(record.revoked, true);

    const afterEnd = await bed.send(config.token_endpoint, { method: 'POST', body: form({
      grant_type: 'refresh_token', client_id: 'nuvari-desktop', refresh_token: renewed.refresh_token }) });
    assert.equal(afterEnd.status, 400);
    assert.equal(afterEnd.json().error, 'invalid_grant');
  });

  test('the wrong code verifier is refused', async () => {
    const { verifier, challenge } = pkcePair();
    const params = startParams(challenge);
    const { callbackUrl } = await signIn(signInUrl(params), 'bob', { hosts: bed.testbed.info.hosts, ca: bed.testbed.ca });
    const config = await discovery(bed.send);
    const reply = await bed.send(config.token_endpoint, { method: 'POST', body: form({
      grant_type: 'authorization_code', client_id: 'nuvari-desktop', code: new URL(callbackUrl).searchParams.get('code'),
      redirect_uri: params.redirect_uri, code_verifier: `${verifier.slice(0, -1)}${verifier.endsWith('A') ? 'B' : 'A'}` }) });
    assert.equal(reply.status, 400);
    assert.equal(reply.json().error, 'invalid_grant');
  });

  test('an unknown user stays on the login page', async () => {
    const { challenge } = pkcePair();
    await assert.rejects(
      signIn(signInUrl(startParams(challenge)), 'mallory', { hosts: bed.testbed.info.hosts, ca: bed.testbed.ca }),
      (error) => error.status === 401 && error.body.includes('ユーザー名が見つかりません'),
    );
  });

  test('a login page opened without the sign-in\'s cookie is refused', async () => {
    const page = await bed.send(`${ISSUER}/interaction/unknown-interaction`);
    assert.equal(page.status, 400);
    const post = await bed.send(`${ISSUER}/interaction/unknown-interaction/login`, { method: 'POST',
      body: form({ username: 'alice' }) });
    assert.equal(post.status, 400);
  });

  test('opaque access tokens reach userinfo through the library', async () => {
    await bed.control('PATCH', '/orgs/acme', { accessTokenFormat: 'opaque' });
    try {
      const { tokens, config } = await signInTokens(bed, 'bob');
      assert.equal(tokens.access_token.split('.').length, 1);
      const userinfo = await bed.send(config.userinfo_endpoint,
        { headers: { authorization: `Bearer ${tokens.access_token}` } });
      assert.equal(userinfo.status, 200);
      assert.equal(userinfo.json().preferred_username, 'bob');
      const session = await bed.send(`${MANAGER}/api/desktop/v1/session`,
        { headers: { authorization: `Bearer ${tokens.access_token}` } });
      assert.equal(session.status, 200);
    } finally {
      await bed.control('PATCH', '/orgs/acme', { accessTokenFormat: 'jwt' });
    }
  });

  test('token lifetimes follow the organisation state', async () => {
    await bed.control('PATCH', '/orgs/acme', { tokenLifetimes: { accessToken: 45, idToken: 120 } });
    try {
      const { tokens } = await signInTokens(bed, 'bob');
      const access = jose.decodeJwt(tokens.access_token);
      const id = jose.decodeJwt(tokens.id_token);
      assert.equal(access.exp - access.iat, 45);
      assert.equal(id.exp - id.iat, 120);
      assert.equal(tokens.expires_in, 45);
    } finally {
      await bed.control('PATCH', '/orgs/acme', { tokenLifetimes: { accessToken: 300, idToken: 3600 } });
    }
  });

  test('the control port drives a sign-in to the agent\'s loopback listener', async () => {
    const received = [];
    const listener = http.createServer((req, res) => {
      received.push(req.url);
      res.end('ok');
    });
    await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
    try {
      const { challenge } = pkcePair();
      const params = { ...startParams(challenge), redirect_uri: `http://127.0.0.1:${listener.address().port}/callback` };
      const result = await bed.control('POST', '/sign-in', { url: signInUrl(params), username: 'alice', deliver: true });
      assert.equal(result.delivered.status, 200);
      assert.equal(received.length, 1);
      const query = new URL(received[0], 'http://127.0.0.1').searchParams;
      assert.equal(query.get('state'), params.state);
      assert.equal(query.get('iss'), ISSUER);
    } finally {
      await new Promise((resolve) => listener.close(resolve));
    }
  });

  test('a sign-in may start from the agent\'s loopback page that redirects to the management server', async () => {
    const received = [];
    const { challenge } = pkcePair();
    const listener = http.createServer((req, res) => {
      received.push(req.url);
      if (req.url === '/start/one-time') {
        res.writeHead(302, { location: signInUrl(params) });
      }
      res.end();
    });
    await new Promise((resolve) => listener.listen(0, '127.0.0.1', resolve));
    const origin = `http://127.0.0.1:${listener.address().port}`;
    const params = { ...startParams(challenge), redirect_uri: `${origin}/callback` };
    try {
      const result = await bed.control('POST', '/sign-in', { url: `${origin}/start/one-time`, username: 'alice', deliver: true });
      assert.deepEqual(result.steps[0], { method: 'GET', url: `${origin}/start/one-time`, status: 302 });
      assert.equal(result.steps[1].url, signInUrl(params));
      assert.equal(result.delivered.status, 200);
      assert.equal(received.length, 2);
      assert.equal(new URL(received[1], origin).searchParams.get('state'), params.state);
    } finally {
      await new Promise((resolve) => listener.close(resolve));
    }
  });
});

describe('end session', () => {
  const cases = [
    ['another client id', { client_id: 'someone-else' }, 'invalid_client'],
    ['an unknown refresh token', { refresh_token: 'not-a-token' }, 'invalid_grant'],
    ['an ID token hint of another user', { id_token_hint: 'other' }, 'invalid_request'],
  ];
  for (const [name, change, error] of cases) {
    test(`refuses ${name} and revokes nothing`, async () => {
      const { tokens, config } = await signInTokens(bed, 'alice');
      const fields = { client_id: 'nuvari-desktop', refresh_token: tokens.refresh_token, id_token_hint: tokens.id_token, ...change };
      if (change.id_token_hint) fields.id_token_hint = (await signInTokens(bed, 'bob')).tokens.id_token;
      const reply = await bed.send(config.end_session_endpoint, { method: 'POST', body: form(fields) });
      assert.equal(reply.status, 400);
      assert.equal(reply.json().error, error);
      assert.equal((await bed.control('GET', '/end-sessions')).at(-1).revoked, false);
      const refresh = await bed.send(config.token_endpoint, { method: 'POST', body: form({
        grant_type: 'refresh_token', client_id: 'nuvari-desktop', refresh_token: tokens.refresh_token }) });
      assert.equal(refresh.status, 200);
    });
  }

  test('a form without an ID token hint is accepted', async () => {
    const { tokens, config } = await signInTokens(bed, 'alice');
    const reply = await bed.send(config.end_session_endpoint, { method: 'POST',
      body: form({ client_id: 'nuvari-desktop', refresh_token: tokens.refresh_token }) });
    assert.equal(reply.status, 204);
    assert.equal((await bed.control('GET', '/end-sessions')).at(-1).idTokenHint, null);
  });
});

describe('sign-in start on the management server', () => {
  const { challenge } = pkcePair();
  const good = startParams(challenge);
  const cases = [
    ['a missing code challenge', { code_challenge: undefined }],
    ['a short code challenge', { code_challenge: 'abc' }],
    ['the plain method', { code_challenge_method: 'plain' }],
    ['a missing state', { state: undefined }],
    ['a missing nonce', { nonce: undefined }],
    ['a redirect to another host', { redirect_uri: 'http://evil.example:4000/callback' }],
    ['a redirect without a port', { redirect_uri: 'http://127.0.0.1/callback' }],
    ['a redirect to another path', { redirect_uri: 'http://127.0.0.1:4000/other' }],
    ['a blank device name', { device_name: ' ' }],
    ['another organisation as tenant', { tenant: 'other' }],
  ];
  for (const [name, change] of cases) {
    test(`refuses ${name}`, async () => {
      const params = { ...good, ...change };
      for (const key of Object.keys(params)) if (params[key] === undefined) delete params[key];
      const reply = await bed.send(signInUrl(params));
      assert.equal(reply.status, 400);
      assert.equal(typeof reply.json().error, 'string');
    });
  }

  test('redirects to the realm\'s authorize endpoint with the agent\'s parameters', async () => {
    const reply = await bed.send(signInUrl({ ...good, tenant: 'acme' }));
    assert.equal(reply.status, 302);
    const location = new URL(reply.headers.location);
    assert.equal(`${location.origin}${location.pathname}`, `${ISSUER}/auth`);
    for (const key of ['code_challenge', 'state', 'nonce', 'redirect_uri']) {
      assert.equal(location.searchParams.get(key), good[key]);
    }
    assert.equal(location.searchParams.get('client_id'), 'nuvari-desktop');
    assert.equal(location.searchParams.get('code_challenge_method'), 'S256');
  });
});
