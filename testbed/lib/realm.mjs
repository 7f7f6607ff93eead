// One OpenID Connect realm per organisation: an oidc-provider instance under the issuer
// https://login.nuvari.test/realms/tenant-{realm}, with the public native client the agent uses,
// a login page that a test can drive with plain form posts, and the end-session handler that the
// agent's sign-out calls.
import { randomBytes, randomUUID } from 'node:crypto';
import * as jose from 'jose';
import Provider from 'oidc-provider';

import { HttpError, bearerToken, sendEmpty, sendJson, sendText } from './http_util.mjs';
import { memoryAdapterFor, newRealmStore } from './memory_adapter.mjs';
import { CLIENT_ID } from './state.mjs';

// The audience of JWT access tokens: the organisation's management server and the cloud API.
const ACCESS_TOKEN_AUDIENCE = 'urn:nuvari:desktop';
const SCOPE = 'openid profile email';

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function loginPage(action, message) {
  const note = message ? `<p role="alert">${escapeHtml(message)}</p>` : '';
  return `<!doctype html><html lang="ja"><head><meta charset="utf-8"><title>サインイン | Nuvari Testbed</title></head>
<body><main><h1>サインイン</h1>${note}
<form method="post" action="${escapeHtml(action)}">
<label>ユーザー名 <input name="username" autocomplete="username" required></label>
<button type="submit">サインイン</button>
</form></main></body></html>`;
}

async function makeSigningKey() {
  const { privateKey } = await jose.generateKeyPair('RS256', { modulusLength: 2048, extractable: true });
  const jwk = await jose.exportJWK(privateKey);
  jwk.kid = randomUUID();
  jwk.alg = 'RS256';
  jwk.use = 'sig';
  const { kty, n, e, kid, alg, use } = jwk;
  return { privateJwk: jwk, publicJwk: { kty, kid, alg, use, n, e } };
}

export async function createRealm(org, { endSessions }) {
  const prefix = `/realms/tenant-${org.realm}`;
  const issuer = org.issuer;
  const { privateJwk, publicJwk } = await makeSigningKey();
  const publicKeys = jose.createLocalJWKSet({ keys: [publicJwk] });
  const Adapter = memoryAdapterFor(newRealmStore());

  const provider = new Provider(issuer, {
    adapter: Adapter,
    clients: [{
      client_id: CLIENT_ID,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      redirect_uris: ['http://127.0.0.1/callback'],
    }],
    jwks: { keys: [privateJwk] },
    cookies: { keys: [randomBytes(32).toString('base64url')] },
    claims: { openid: ['sub'], profile: ['name', 'preferred_username'], email: ['email'] },
    conformIdTokenClaims: false,
    scopes: SCOPE.split(' '),
    pkce: { required: () => true },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
      introspection: { enabled: true },
      rpInitiatedLogout: { enabled: true },
      resourceIndicators: {
        enabled: true,
        defaultResource: () => (org.accessTokenFormat === 'jwt' ? ACCESS_TOKEN_AUDIENCE : undefined),
        useGrantedResource: () => true,
        getResourceServerInfo: (_ctx, resource) => {
          if (resource !== ACCESS_TOKEN_AUDIENCE) throw new Error('unknown resource');
          return {
            scope: SCOPE,
            audience: ACCESS_TOKEN_AUDIENCE,
            accessTokenFormat: 'jwt',
            accessTokenTTL: org.tokenLifetimes.accessToken,
            jwt: { sign: { alg: 'RS256' } },
          };
        },
      },
    },
    ttl: {
      AccessToken: () => org.tokenLifetimes.accessToken,
      IdToken: () => org.tokenLifetimes.idToken,
      RefreshToken: () => org.tokenLifetimes.refreshToken,
      AuthorizationCode: 60,
      Interaction: 3600,
      Session: 14 * 86400,
      Grant: 14 * 86400,
    },
    issueRefreshToken: async (_ctx, client) => client.grantTypeAllowed('refresh_token'),
    expiresWithSession: async () => false,
    interactions: { url: (_ctx, interaction) => `${prefix}/interaction/${interaction.uid}` },
    async findAccount(_ctx, sub) {
      const user = org.userBySub(sub);
      if (!user) return undefined;
      return {
        accountId: sub,
        claims: async () => ({
          sub,
          name: user.name ?? undefined,
          email: user.email ?? undefined,
          preferred_username: user.preferred_username ?? user.username,
        }),
      };
    },
  });
  const providerCallback = provider.callback();
  const endSessionPath = provider.pathFor('end_session');
  const userinfoPath = provider.pathFor('userinfo');

  // Access tokens and grants per subject, so that a session revoked by a test ends every token of
  // it, JWTs included.
  const tokensBySubject = new Map();
  const grantsBySubject = new Map();
  const revokedTokens = new Map();
  const remember = (index, sub, value) => {
    const values = index.get(sub) ?? new Set();
    values.add(value);
    index.set(sub, values);
  };
  for (const event of ['access_token.saved', 'access_token.issued']) {
    provider.on(event, (token) => remember(tokensBySubject, token.accountId, token.jti));
  }
  provider.on('grant.saved', (grant) => remember(grantsBySubject, grant.accountId, grant.jti));

  // The realm's store indexes codes, tokens and the grant itself under the grant id, so one call
  // ends all of them.
  const revokeGrant = (grantId) => new Adapter('Grant').revokeByGrantId(grantId);

  async function revokeSubject(sub) {
    for (const jti of tokensBySubject.get(sub) ?? []) revokedTokens.set(jti, sub);
    tokensBySubject.delete(sub);
    for (const grantId of grantsBySubject.get(sub) ?? []) await revokeGrant(grantId);
    grantsBySubject.delete(sub);
  }

  const isRevoked = (jti) => revokedTokens.has(jti);

  async function verifyJwt(token) {
    const { payload } = await jose.jwtVerify(token, publicKeys, {
      issuer, audience: ACCESS_TOKEN_AUDIENCE, algorithms: ['RS256'],
    });
    return { sub: payload.sub, jti: payload.jti, iat: payload.iat, exp: payload.exp,
      clientId: payload.client_id };
  }

  // Checks an access token of this realm, whatever its format; answers its subject and times, or
  // undefined when the provider does not stand behind it.
  async function verifyAccessToken(token) {
    if (token.split('.').length === 3) {
      try {
        return await verifyJwt(token);
      } catch {
        return undefined;
      }
    }
    // An opaque token is its own id; once its session is revoked it is gone from the store, but
    // it must still be recognised as revoked rather than unknown.
    if (revokedTokens.has(token)) return { sub: revokedTokens.get(token), jti: token };
    const accessToken = await provider.AccessToken.find(token);
    if (!accessToken || accessToken.isExpired) return undefined;
    if (accessToken.grantId && !(await provider.Grant.find(accessToken.grantId))) return undefined;
    return { sub: accessToken.accountId, jti: accessToken.jti, iat: accessToken.iat,
      exp: accessToken.exp, clientId: accessToken.clientId };
  }

  // The interaction of this browser, found through its cookie; a missing or expired one is the
  // browser's fault, not the server's.
  async function interactionOf(req, res, uid) {
    let details;
    try {
      details = await provider.interactionDetails(req, res);
    } catch {
      throw new HttpError(400, { error: 'the sign-in has expired or was not started in this browser' });
    }
    if (details.uid !== uid) throw new HttpError(400, { error: 'interaction does not match' });
    return details;
  }

  async function showInteraction(req, res, uid) {
    await interactionOf(req, res, uid);
    sendText(res, 200, loginPage(`${prefix}/interaction/${uid}/login`), 'text/html; charset=utf-8');
  }

  async function finishLogin(req, res, uid, body) {
    const details = await interactionOf(req, res, uid);
    const username = new URLSearchParams(body.toString('utf8')).get('username') ?? '';
    const user = org.users.get(username);
    if (!user) {
      sendText(res, 401, loginPage(`${prefix}/interaction/${uid}/login`, 'ユーザー名が見つかりません'),
        'text/html; charset=utf-8');
      return;
    }
    const grant = new provider.Grant({ accountId: user.sub, clientId: details.params.client_id });
    grant.addOIDCScope(SCOPE);
    if (org.accessTokenFormat === 'jwt') grant.addResourceScope(ACCESS_TOKEN_AUDIENCE, SCOPE);
    const grantId = await grant.save();
    await provider.interactionFinished(req, res,
      { login: { accountId: user.sub }, consent: { grantId } }, { mergeWithLastSubmission: false });
  }

  async function idTokenHintSubject(hint) {
    try {
      const { payload } = await jose.compactVerify(hint, publicKeys);
      const claims = JSON.parse(new TextDecoder().decode(payload));
      const audiences = Array.isArray(claims.aud) ? claims.aud : [claims.aud];
      if (claims.iss !== issuer || !audiences.includes(CLIENT_ID)) return undefined;
      return claims.sub;
    } catch {
      return undefined;
    }
  }

  // The agent's sign-out: a form POST of client_id, refresh_token and id_token_hint. The refresh
  // token and everything issued under its grant are revoked; every call is recorded.
  async function endSession(res, params) {
    const record = {
      time: new Date().toISOString(),
      realm: org.realm,
      clientId: params.get('client_id'),
      refreshToken: params.get('refresh_token'),
      idTokenHint: params.get('id_token_hint'),
      revoked: false,
      error: null,
    };
    endSessions.push(record);
    const refuse = (status, error) => {
      record.error = error;
      sendJson(res, status, { error });
    };
    if (record.clientId !== CLIENT_ID) return refuse(400, 'invalid_client');
    const refreshToken = await provider.RefreshToken.find(record.refreshToken);
    if (!refreshToken || refreshToken.clientId !== CLIENT_ID) return refuse(400, 'invalid_grant');
    if (record.idTokenHint !== null && (await idTokenHintSubject(record.idTokenHint)) !== refreshToken.accountId) {
      return refuse(400, 'invalid_request');
    }
    await refreshToken.destroy();
    if (refreshToken.grantId) await revokeGrant(refreshToken.grantId);
    record.revoked = true;
    record.subject = refreshToken.accountId;
    return sendEmpty(res, 204);
  }

  // Userinfo for JWT access tokens, which the library keeps to its resource servers.
  async function jwtUserinfo(res, token) {
    const claims = await verifyJwt(token).catch(() => undefined);
    const user = claims && org.userBySub(claims.sub);
    if (!user) {
      sendJson(res, 401, { error: 'invalid_token' },
        { 'www-authenticate': 'Bearer error="invalid_token"' });
      return;
    }
    sendJson(res, 200, { sub: user.sub, name: user.name ?? undefined, email: user.email ?? undefined,
      preferred_username: user.preferred_username ?? user.username });
  }

  // Handles a request whose path lies under this realm's prefix.
  async function handle({ req, res, url, body }) {
    const rest = url.pathname.slice(prefix.length) || '/';
    const interaction = /^\/interaction\/([A-Za-z0-9_-]+)(\/login)?$/.exec(rest);
    if (interaction) {
      const [, uid, login] = interaction;
      if (login && req.method === 'POST') return finishLogin(req, res, uid, body);
      if (!login && req.method === 'GET') return showInteraction(req, res, uid);
      throw new HttpError(405, { error: 'method not allowed' });
    }
    if (url.pathname === endSessionPath && req.method === 'POST') {
      const params = new URLSearchParams(body.toString('utf8'));
      if (params.has('refresh_token')) return endSession(res, params);
    }
    if (url.pathname === userinfoPath) {
      const token = bearerToken(req);
      if (token && token.split('.').length === 3) return jwtUserinfo(res, token);
    }
    req.originalUrl = url.pathname + url.search;
    req.url = rest + url.search;
    return providerCallback(req, res);
  }

  return {
    org, prefix, issuer, provider, handle, verifyAccessToken, revokeSubject, isRevoked,
    authorizationEndpoint: provider.urlFor('authorization'),
  };
}
