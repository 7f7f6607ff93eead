import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { request } from '../lib/host_client.mjs';
import { start } from './helpers.mjs';

let bed;
let base;
before(async () => {
  bed = await start();
  base = bed.testbed.info.connectorOAuthBase;
  await bed.control('POST', '/connector/clients', { clientId: 'basic-client', clientSecret: 's3cret:+', authMethod: 'client_secret_basic' });
  await bed.control('POST', '/connector/clients', { clientId: 'post-client', clientSecret: 'p0st', authMethod: 'client_secret_post' });
  await bed.control('POST', '/connector/clients', { clientId: 'public-client', authMethod: 'none' });
});
after(() => bed.testbed.stop());

const basic = (id, secret) => `Basic ${Buffer.from(`${encodeURIComponent(id)}:${encodeURIComponent(secret)}`).toString('base64')}`;

async function refreshTokenFor(clientId) {
  return (await bed.control('POST', '/connector/refresh-tokens', { clientId, scope: 'read' })).refreshToken;
}

function tokenRequest(fields, headers = {}) {
  return request(`${base}/token`, { method: 'POST', headers: { accept: 'application/json', ...headers },
    body: new URLSearchParams(fields) });
}

describe('connector token endpoint', () => {
  test('publishes its metadata on loopback http', async () => {
    const metadata = (await request(`${base}/.well-known/oauth-authorization-server`)).json();
    assert.equal(metadata.token_endpoint, `${base}/token`);
    assert.equal(metadata.authorization_endpoint, `${base}/authorize`);
  });

  const grants = [
    ['client_secret_basic', 'basic-client', {}, basic('basic-client', 's3cret:+')],
    ['client_secret_post', 'post-client', { client_id: 'post-client', client_secret: 'p0st' }, undefined],
    ['no client authentication', 'public-client', { client_id: 'public-client' }, undefined],
  ];
  for (const [name, clientId, fields, authorization] of grants) {
    test(`refreshes with ${name} and rotates the refresh token`, async () => {
      const refreshToken = await refreshTokenFor(clientId);
      const headers = authorization ? { authorization } : {};
      const reply = await tokenRequest({ grant_type: 'refresh_token', refresh_token: refreshToken, ...fields,
        resource: 'https://mcp.example/github' }, headers);
      assert.equal(reply.status, 200, reply.text);
      const body = reply.json();
      assert.equal(body.token_type, 'Bearer');
      assert.equal(body.expires_in, 3600);
      assert.equal(body.scope, 'read');
      assert.notEqual(body.refresh_token, refreshToken);
      const issued = (await bed.control('GET', '/connector')).issued.at(-1);
      assert.equal(issued.clientId, clientId);
      assert.equal(issued.resource, 'https://mcp.example/github');
      const reuse = await tokenRequest({ grant_type: 'refresh_token', refresh_token: refreshToken, ...fields }, headers);
      assert.equal(reuse.status, 400);
      assert.equal(reuse.json().error, 'invalid_grant');
    });
  }

  const refusals = [
    ['a wrong Basic secret', 'basic-client', {}, basic('basic-client', 'wrong'), 401, 'invalid_client'],
    ['a Basic client sending its secret in the form', 'basic-client', { client_id: 'basic-client', client_secret: 's3cret:+' }, undefined, 401, 'invalid_client'],
    ['a post client without its secret', 'post-client', { client_id: 'post-client' }, undefined, 401, 'invalid_client'],
    ['a wrong post secret', 'post-client', { client_id: 'post-client', client_secret: 'nope' }, undefined, 401, 'invalid_client'],
    ['an unknown client', 'post-client', { client_id: 'nobody' }, undefined, 401, 'invalid_client'],
  ];
  for (const [name, clientId, fields, authorization, status, error] of refusals) {
    test(`refuses ${name}`, async () => {
      const refreshToken = await refreshTokenFor(clientId);
      const reply = await tokenRequest({ grant_type: 'refresh_token', refresh_token: refreshToken, ...fields },
        authorization ? { authorization } : {});
      assert.equal(reply.status, status);
      assert.equal(reply.json().error, error);
    });
  }

  test('refuses a refresh token of another client with invalid_grant', async () => {
    const refreshToken = await refreshTokenFor('public-client');
    const reply = await tokenRequest({ grant_type: 'refresh_token', refresh_token: refreshToken,
      client_id: 'post-client', client_secret: 'p0st' });
    assert.equal(reply.status, 400);
    assert.equal(reply.json().error, 'invalid_grant');
  });

  test('refuses another grant type', async () => {
    const reply = await tokenRequest({ grant_type: 'client_credentials', client_id: 'public-client' });
    assert.equal(reply.status, 400);
    assert.equal(reply.json().error, 'unsupported_grant_type');
  });

  test('keeps the refresh token when rotation is off and uses the configured lifetime', async () => {
    await bed.control('PATCH', '/connector/settings', { rotateRefreshTokens: false, accessTokenLifetime: 60 });
    try {
      const refreshToken = await refreshTokenFor('public-client');
      const body = (await tokenRequest({ grant_type: 'refresh_token', refresh_token: refreshToken, client_id: 'public-client' })).json();
      assert.equal(body.refresh_token, refreshToken);
      assert.equal(body.expires_in, 60);
    } finally {
      await bed.control('PATCH', '/connector/settings', { rotateRefreshTokens: true, accessTokenLifetime: 3600 });
    }
  });
});
