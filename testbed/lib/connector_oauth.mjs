// An OAuth authorisation server for MCP connectors, on plain HTTP at 127.0.0.1 (the agent allows
// that for loopback): metadata and a token endpoint for the refresh-token grant, with
// client_secret_basic, client_secret_post or no client authentication.
import { randomBytes, timingSafeEqual } from 'node:crypto';

import { HttpError, sendJson } from './http_util.mjs';

export const AUTH_METHODS = ['client_secret_basic', 'client_secret_post', 'none'];

const oauthError = (status, error, description, headers) => {
  const failure = new HttpError(status, { error, error_description: description });
  failure.headers = headers;
  return failure;
};

const sameSecret = (a, b) => {
  const left = Buffer.from(a);
  const right = Buffer.from(b);
  return left.length === right.length && timingSafeEqual(left, right);
};

export class ConnectorOAuthState {
  clients = new Map();
  refreshTokens = new Map();
  settings = { accessTokenLifetime: 3600, rotateRefreshTokens: true };
  issued = [];

  putClient({ clientId, clientSecret = null, authMethod = 'client_secret_basic' }) {
    if (typeof clientId !== 'string' || clientId === '') throw new HttpError(400, { error: 'clientId is required' });
    if (!AUTH_METHODS.includes(authMethod)) throw new HttpError(400, { error: `authMethod must be one of ${AUTH_METHODS.join(', ')}` });
    if (authMethod !== 'none' && (typeof clientSecret !== 'string' || clientSecret === '')) {
      throw new HttpError(400, { error: 'clientSecret is required for this authMethod' });
    }
    const client = { clientId, clientSecret: authMethod === 'none' ? null : clientSecret, authMethod };
    this.clients.set(clientId, client);
    return client;
  }

  issueRefreshToken({ clientId, scope = null }) {
    if (!this.clients.has(clientId)) throw new HttpError(404, { error: 'unknown client' });
    const refreshToken = `crt_${randomBytes(24).toString('base64url')}`;
    this.refreshTokens.set(refreshToken, { clientId, scope });
    return { refreshToken };
  }

  updateSettings(input) {
    if (input.accessTokenLifetime !== undefined && !(Number.isInteger(input.accessTokenLifetime) && input.accessTokenLifetime > 0)) {
      throw new HttpError(400, { error: 'accessTokenLifetime must be a positive integer' });
    }
    if (input.rotateRefreshTokens !== undefined && typeof input.rotateRefreshTokens !== 'boolean') {
      throw new HttpError(400, { error: 'rotateRefreshTokens must be a boolean' });
    }
    this.settings = { ...this.settings, ...input };
    return this.settings;
  }

  summary() {
    return { clients: [...this.clients.values()], settings: this.settings, issued: this.issued };
  }
}

// The client id and secret of a request, and how they came.
function presentedCredentials(req, form) {
  const header = req.headers.authorization;
  if (typeof header === 'string' && header.startsWith('Basic ')) {
    const decoded = Buffer.from(header.slice(6), 'base64').toString('utf8');
    const colon = decoded.indexOf(':');
    if (colon < 0) throw oauthError(401, 'invalid_client', 'malformed Basic credentials');
    const decode = (text) => decodeURIComponent(text.replace(/\+/g, ' '));
    try {
      return { method: 'client_secret_basic', clientId: decode(decoded.slice(0, colon)),
        secret: decode(decoded.slice(colon + 1)) };
    } catch {
      throw oauthError(401, 'invalid_client', 'malformed Basic credentials');
    }
  }
  if (form.has('client_secret')) {
    return { method: 'client_secret_post', clientId: form.get('client_id'), secret: form.get('client_secret') };
  }
  return { method: 'none', clientId: form.get('client_id'), secret: null };
}

export function createConnectorOAuth(state) {
  function authenticateClient(req, form) {
    const presented = presentedCredentials(req, form);
    const client = state.clients.get(presented.clientId ?? '');
    const challenge = presented.method === 'client_secret_basic'
      ? { 'www-authenticate': 'Basic realm="connector"' } : undefined;
    if (!client || client.authMethod !== presented.method
      || (client.clientSecret !== null && !sameSecret(presented.secret ?? '', client.clientSecret))) {
      throw oauthError(401, 'invalid_client', 'client authentication failed', challenge);
    }
    if (form.has('client_id') && form.get('client_id') !== client.clientId) {
      throw oauthError(401, 'invalid_client', 'client_id does not match the credentials', challenge);
    }
    return client;
  }

  function token({ req, res, body }) {
    if (!String(req.headers['content-type'] ?? '').startsWith('application/x-www-form-urlencoded')) {
      throw oauthError(400, 'invalid_request', 'the body must be a form');
    }
    const form = new URLSearchParams(body.toString('utf8'));
    if (form.get('grant_type') !== 'refresh_token') {
      throw oauthError(400, 'unsupported_grant_type', 'only refresh_token is supported');
    }
    const client = authenticateClient(req, form);
    const presented = form.get('refresh_token');
    const grant = presented ? state.refreshTokens.get(presented) : undefined;
    if (!grant || grant.clientId !== client.clientId) {
      throw oauthError(400, 'invalid_grant', 'the refresh token is not valid');
    }
    let refreshToken = presented;
    if (state.settings.rotateRefreshTokens) {
      state.refreshTokens.delete(presented);
      ({ refreshToken } = state.issueRefreshToken(grant));
    }
    const reply = {
      access_token: `cat_${randomBytes(24).toString('base64url')}`,
      token_type: 'Bearer',
      expires_in: state.settings.accessTokenLifetime,
      refresh_token: refreshToken,
      scope: grant.scope ?? undefined,
    };
    state.issued.push({ time: new Date().toISOString(), clientId: client.clientId,
      resource: form.get('resource'), accessToken: reply.access_token, refreshToken });
    sendJson(res, 200, reply, { pragma: 'no-cache' });
  }

  function metadata({ res, req }) {
    const base = `http://${req.headers.host}`;
    sendJson(res, 200, {
      issuer: base,
      authorization_endpoint: `${base}/authorize`,
      token_endpoint: `${base}/token`,
      grant_types_supported: ['authorization_code', 'refresh_token'],
      response_types_supported: ['code'],
      token_endpoint_auth_methods_supported: AUTH_METHODS,
      code_challenge_methods_supported: ['S256'],
    });
  }

  return async function handleConnectorOAuth(ctx) {
    const { pathname } = ctx.url;
    try {
      if (pathname === '/token' && ctx.req.method === 'POST') return token(ctx);
      if (pathname === '/.well-known/oauth-authorization-server' && ctx.req.method === 'GET') return metadata(ctx);
    } catch (error) {
      if (error instanceof HttpError && error.headers) {
        sendJson(ctx.res, error.status, error.body, error.headers);
        return undefined;
      }
      throw error;
    }
    throw new HttpError(404, { error: 'not_found' });
  };
}
