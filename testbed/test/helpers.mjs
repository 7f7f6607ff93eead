// Shared pieces of the testbed's tests: a started testbed per test file, requests through the
// host mapping, a scripted sign-in that ends with tokens, and DPoP proofs made like the agent's.
import { createHash, randomBytes, randomUUID } from 'node:crypto';
import * as jose from 'jose';

import { signIn } from '../lib/browser.mjs';
import { request } from '../lib/host_client.mjs';
import { startTestbed } from '../lib/testbed.mjs';

export const MANAGER = 'https://acme.orgs.nuvari.test';
export const ISSUER = 'https://login.nuvari.test/realms/tenant-acme';
export const REDIRECT_URI = 'http://127.0.0.1:45678/callback';

export async function start(options) {
  const testbed = await startTestbed(options);
  const send = (url, init = {}) => request(url, { hosts: testbed.info.hosts, ca: testbed.ca, ...init });
  const control = async (method, path, body) => {
    const reply = await request(`${testbed.info.controlUrl}${path}`, { method, body });
    if (reply.status >= 300) throw new Error(`control ${method} ${path}: ${reply.status} ${reply.text}`);
    return reply.json();
  };
  return { testbed, send, control };
}

export function pkcePair() {
  const verifier = randomBytes(64).toString('base64url');
  return { verifier, challenge: createHash('sha256').update(verifier).digest('base64url') };
}

export function signInUrl(params = {}, manager = MANAGER) {
  const url = new URL(`${manager}/auth/desktop/start`);
  for (const [key, value] of Object.entries(params)) url.searchParams.set(key, value);
  return url.href;
}

export function startParams(challenge) {
  return {
    code_challenge: challenge,
    code_challenge_method: 'S256',
    state: randomBytes(32).toString('base64url'),
    nonce: randomBytes(32).toString('base64url'),
    redirect_uri: REDIRECT_URI,
    device_name: 'Nuvari Desktop',
  };
}

export async function discovery(send, issuer = ISSUER) {
  return (await send(`${issuer}/.well-known/openid-configuration`)).json();
}

// A complete sign-in as `username`; resolves with the token reply and what led to it.
export async function signInTokens({ testbed, send }, username = 'alice', { manager = MANAGER, issuer = ISSUER } = {}) {
  const { verifier, challenge } = pkcePair();
  const params = startParams(challenge);
  const { callbackUrl } = await signIn(signInUrl(params, manager), username,
    { hosts: testbed.info.hosts, ca: testbed.ca });
  const callback = new URL(callbackUrl);
  const config = await discovery(send, issuer);
  const reply = await send(config.token_endpoint, {
    method: 'POST',
    body: new URLSearchParams({ grant_type: 'authorization_code', client_id: 'nuvari-desktop',
      code: callback.searchParams.get('code'), redirect_uri: params.redirect_uri, code_verifier: verifier }),
  });
  if (reply.status !== 200) throw new Error(`token exchange failed: ${reply.status} ${reply.text}`);
  return { tokens: reply.json(), params, callback, config, verifier };
}

export async function deviceKey() {
  const { privateKey, publicKey } = await jose.generateKeyPair('ES256', { extractable: true });
  const { kty, crv, x, y } = await jose.exportJWK(publicKey);
  return { privateKey, jwk: { crv, kty, x, y } };
}

// A proof as the agent builds it; `claims` and `header` override single members for refusals.
export async function dpopProof(key, method, url, accessToken, { claims = {}, header = {} } = {}) {
  const htu = new URL(url);
  htu.search = '';
  htu.hash = '';
  const payload = {
    ath: createHash('sha256').update(accessToken).digest('base64url'),
    htm: method,
    htu: htu.href,
    iat: Math.floor(Date.now() / 1000),
    jti: randomUUID(),
    ...claims,
  };
  return new jose.SignJWT(payload)
    .setProtectedHeader({ alg: 'ES256', jwk: key.jwk, typ: 'dpop+jwt', ...header })
    .sign(key.privateKey);
}

// Sends a device request with a bearer token and a fresh proof.
export async function deviceRequest(send, { key, token, method, path, body, deviceId, proofOptions }) {
  const url = `${MANAGER}${path}`;
  const headers = { authorization: `Bearer ${token}`, dpop: await dpopProof(key, method, url, token, proofOptions) };
  if (deviceId !== undefined) headers['x-nuvari-device-id'] = deviceId;
  if (body === undefined && method !== 'GET') headers['content-length'] = '0';
  return send(url, { method, headers, body });
}

export const registration = (overrides = {}) => ({
  installationId: randomUUID(),
  name: 'Nuvari Desktop',
  platform: 'linux',
  osVersion: 'Linux 6.1.0',
  appVersion: '0.4.21',
  machineId: createHash('sha256').update('machine').digest('hex'),
  ...overrides,
});
