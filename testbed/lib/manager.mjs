// The organisation's management server, https://{slug}.orgs.nuvari.test: the browser sign-in
// start, the issuer lookup, the desktop session, the catalogue, the audit upload and the device
// API with DPoP proofs.
import { randomBytes } from 'node:crypto';

import { verifyDpopProof } from './dpop.mjs';
import {
  HttpError, bearerToken, decodePathSegment, parseJsonBody, sendEmpty, sendJson,
} from './http_util.mjs';
import { CLIENT_ID, ORG_DOMAIN, TOKEN_SOURCES } from './state.mjs';

const BASE64URL_43 = /^[A-Za-z0-9_-]{43}$/;
const LOOPBACK_CALLBACK = /^http:\/\/127\.0\.0\.1:(\d{1,5})\/callback$/;
const INSTALLATION_ID = /^[0-9a-f]{32}$/;
const MAX_AUDIT_LOGS = 100;
const MAX_CATALOG_PAGE = 200;

const failure = (status, error) => new HttpError(status, { error });
const deviceFailure = (status, code, message) => new HttpError(status, { code, message });

function encodeCursor(offset) {
  return Buffer.from(`offset:${offset}`).toString('base64url');
}

function decodeCursor(cursor, length) {
  const match = /^offset:(\d{1,9})$/.exec(Buffer.from(cursor, 'base64url').toString('utf8'));
  const offset = match ? Number(match[1]) : NaN;
  if (!(offset > 0 && offset < length) || encodeCursor(offset) !== cursor) {
    throw failure(400, 'カタログのカーソルが不正です');
  }
  return offset;
}

function checkSignInStart(query, org) {
  const problems = [];
  const one = (name) => {
    const values = query.getAll(name);
    if (values.length > 1) problems.push(`${name} is repeated`);
    return values[0];
  };
  const challenge = one('code_challenge');
  const method = one('code_challenge_method');
  const state = one('state');
  const nonce = one('nonce');
  const redirectUri = one('redirect_uri');
  const deviceName = one('device_name');
  const tenant = one('tenant');
  if (!BASE64URL_43.test(challenge ?? '')) problems.push('code_challenge must be 43 base64url characters');
  if (method !== 'S256') problems.push('code_challenge_method must be S256');
  if (!state) problems.push('state is required');
  if (!nonce) problems.push('nonce is required');
  const port = LOOPBACK_CALLBACK.exec(redirectUri ?? '')?.[1];
  if (!(Number(port) >= 1 && Number(port) <= 65535)) {
    problems.push('redirect_uri must be http://127.0.0.1:{port}/callback');
  }
  if (!deviceName || deviceName.trim() === '') problems.push('device_name is required');
  if (tenant !== undefined && tenant !== org.slug) problems.push('tenant does not name this organisation');
  return { problems, challenge, state, nonce, redirectUri };
}

function checkAuditRecord(record) {
  if (record === null || typeof record !== 'object' || Array.isArray(record)) return false;
  const isString = (value) => typeof value === 'string';
  const isCount = (value) => Number.isInteger(value) && value >= 0;
  const optional = { connectionName: isString, catalogId: isString, clientName: isString,
    clientVersion: isString, transportType: isString, errorCode: Number.isInteger, errorSummary: isString };
  return INSTALLATION_ID.test(record.sourceInstallationId ?? '')
    && Number.isInteger(record.sourceAuditLogId)
    && isString(record.mcpServerId) && /^-?\d+$/.test(record.mcpServerId)
    && isString(record.toolName) && isString(record.method)
    && Number.isInteger(record.httpStatus)
    && isCount(record.durationMs) && isCount(record.inputBytes) && isCount(record.outputBytes)
    && isString(record.occurredAt) && !Number.isNaN(Date.parse(record.occurredAt))
    && Object.entries(optional).every(([key, check]) => record[key] === undefined || check(record[key]));
}

function checkRegistration(body) {
  if (body === null || typeof body !== 'object' || Array.isArray(body)) {
    throw deviceFailure(400, 'INVALID_REQUEST', '登録内容がオブジェクトではありません');
  }
  for (const key of ['installationId', 'name', 'platform', 'osVersion', 'appVersion']) {
    if (typeof body[key] !== 'string' || body[key].length === 0) {
      throw deviceFailure(400, 'INVALID_REQUEST', `${key} が必要です`);
    }
  }
  for (const key of ['machineId', 'previousInstallationId']) {
    if (body[key] !== undefined && typeof body[key] !== 'string') {
      throw deviceFailure(400, 'INVALID_REQUEST', `${key} は文字列で指定してください`);
    }
  }
}

function checkStatusReport(body) {
  const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
  if (!isObject(body) || typeof body.appVersion !== 'string' || typeof body.policyVersion !== 'string'
    || !isObject(body.tools) || body.cowork === undefined || body.cowork === null) {
    throw deviceFailure(400, 'INVALID_REQUEST', '状態の報告の形が不正です');
  }
}

export function createManager({ orgs, realms, replayCache, dpopWindowSeconds }) {
  function organizationFor(host) {
    const suffix = `.${ORG_DOMAIN}`;
    const slug = host.endsWith(suffix) ? host.slice(0, -suffix.length) : '';
    const org = orgs.get(slug);
    if (!org) throw failure(404, '組織が見つかりません');
    return org;
  }

  // The bearer token's subject in this organisation, or a 401 of the given flavour.
  async function authenticate(org, req, { device }) {
    const refuse = (message) => (device
      ? deviceFailure(401, 'UNAUTHORIZED', message)
      : failure(401, message));
    const token = bearerToken(req);
    if (!token) throw refuse('アクセストークンがありません');
    const realm = realms.get(org.slug);
    const claims = await realm.verifyAccessToken(token);
    if (!claims) throw refuse('アクセストークンが無効です');
    if (realm.isRevoked(claims.jti)) {
      throw device
        ? deviceFailure(401, 'SESSION_REVOKED', 'セッションは管理者によって無効にされました')
        : failure(401, 'セッションは管理者によって無効にされました');
    }
    const user = org.userBySub(claims.sub);
    if (!user) throw refuse('利用者が見つかりません');
    return { token, user };
  }

  async function checkProof(ctx, token) {
    const { req, url, entry } = ctx;
    const verdict = await verifyDpopProof(req.headers.dpop, {
      method: req.method,
      url: `https://${req.headers.host}${url.pathname}`,
      accessToken: token,
      replayCache,
      windowSeconds: dpopWindowSeconds,
    });
    entry.dpop = verdict.valid ? { valid: true, jkt: verdict.jkt } : verdict;
    if (!verdict.valid) throw deviceFailure(401, 'INVALID_DPOP_PROOF', verdict.error);
    return verdict;
  }

  function ownedDevice(org, user, id) {
    const device = org.devices.get(id);
    if (!device || device.ownerSub !== user.sub) throw deviceFailure(404, 'DEVICE_NOT_FOUND', '端末が見つかりません');
    return device;
  }

  function checkDevice(device, proof) {
    if (device.revokedAt) throw deviceFailure(403, 'DEVICE_REVOKED', 'この端末は管理者によって無効にされました');
    if (device.replacedAt) throw deviceFailure(409, 'DEVICE_REPLACED', 'この端末の登録は別のインストールに置き換えられました');
    if (device.jkt !== proof.jkt) throw deviceFailure(401, 'DEVICE_KEY_MISMATCH', '端末の鍵が登録と一致しません');
  }

  function signInStart({ res, url }, org) {
    const check = checkSignInStart(url.searchParams, org);
    if (check.problems.length > 0) throw failure(400, check.problems.join('; '));
    const authorize = new URL(realms.get(org.slug).authorizationEndpoint);
    const params = {
      client_id: CLIENT_ID,
      response_type: 'code',
      scope: 'openid profile email',
      redirect_uri: check.redirectUri,
      code_challenge: check.challenge,
      code_challenge_method: 'S256',
      state: check.state,
      nonce: check.nonce,
    };
    for (const [key, value] of Object.entries(params)) authorize.searchParams.set(key, value);
    sendEmpty(res, 302, { location: authorize.href });
  }

  function issuerConfig({ res, url }, org) {
    const issuers = url.searchParams.getAll('issuer');
    if (issuers.length !== 1 || issuers[0] === '') throw failure(400, 'issuer を1つ指定してください');
    if (issuers[0] !== org.issuer) throw failure(404, 'この発行元はこの組織のものではありません');
    sendJson(res, 200, { issuer: org.issuer, tenantSlug: org.slug });
  }

  async function session(ctx, org) {
    const { user } = await authenticate(org, ctx.req, { device: false });
    sendJson(ctx.res, 200, {
      user: { id: user.id ?? `usr-${user.sub}`, sub: user.sub, name: user.name ?? null,
        email: user.email ?? null, role: user.role },
      organization: { id: org.id, slug: org.slug, name: org.name, logoUrl: org.logoUrl },
      groups: user.groups,
      orgUnits: user.orgUnits,
      permissions: user.permissions,
      features: org.features,
      policyVersion: org.policy.version,
    });
  }

  async function catalogs(ctx, org) {
    await authenticate(org, ctx.req, { device: false });
    const query = ctx.url.searchParams;
    const limitText = query.get('limit') ?? String(MAX_CATALOG_PAGE);
    const limit = /^\d{1,3}$/.test(limitText) ? Number(limitText) : NaN;
    if (!(limit >= 1 && limit <= MAX_CATALOG_PAGE)) throw failure(400, `limit は1から${MAX_CATALOG_PAGE}で指定してください`);
    const cursor = query.get('cursor');
    const offset = cursor === null ? 0 : decodeCursor(cursor, org.catalog.length);
    const end = offset + limit;
    sendJson(ctx.res, 200, {
      items: org.catalog.slice(offset, end),
      nextCursor: end < org.catalog.length ? encodeCursor(end) : null,
    });
  }

  async function auditLogs(ctx, org) {
    const { user } = await authenticate(org, ctx.req, { device: false });
    const body = parseJsonBody(ctx.body);
    if (body === null || typeof body !== 'object' || !Array.isArray(body.logs)) {
      throw failure(400, 'logs の配列が必要です');
    }
    if (body.logs.length > MAX_AUDIT_LOGS) throw failure(413, `一度に送れる記録は${MAX_AUDIT_LOGS}件までです`);
    const rejectedIds = [];
    let acceptedCount = 0;
    for (const record of body.logs) {
      const id = record?.sourceAuditLogId;
      if (checkAuditRecord(record) && !org.auditRejectIds.has(id)) {
        org.auditLogs.push({ receivedAt: new Date().toISOString(), ownerSub: user.sub, record });
        acceptedCount += 1;
      } else if (Number.isInteger(id) || typeof id === 'string') {
        rejectedIds.push(id);
      }
    }
    sendJson(ctx.res, 200, { acceptedCount, rejectedIds });
  }

  async function registerDevice(ctx, org) {
    const { token, user } = await authenticate(org, ctx.req, { device: true });
    const proof = await checkProof(ctx, token);
    const body = parseJsonBody(ctx.body);
    checkRegistration(body);
    const now = new Date().toISOString();
    let device = [...org.devices.values()].find((candidate) => candidate.installationId === body.installationId
      && candidate.ownerSub === user.sub && !candidate.revokedAt && !candidate.replacedAt);
    if (!device) {
      device = { id: org.newDeviceId(), installationId: body.installationId, ownerSub: user.sub,
        registeredAt: now, revokedAt: null, replacedAt: null, lastStatus: null, otlpTokens: [],
        statusReports: 0, policyFetches: 0 };
      org.devices.set(device.id, device);
    }
    Object.assign(device, {
      name: body.name, platform: body.platform, osVersion: body.osVersion, appVersion: body.appVersion,
      machineId: body.machineId ?? null, previousInstallationId: body.previousInstallationId ?? null,
      jkt: proof.jkt, jwk: proof.jwk, updatedAt: now,
    });
    sendJson(ctx.res, 201, { deviceId: device.id, organizationId: org.id, organizationName: org.name,
      ownerEmail: user.email ?? '' });
  }

  async function deviceRequest(ctx, org, deviceId) {
    const { token, user } = await authenticate(org, ctx.req, { device: true });
    const proof = await checkProof(ctx, token);
    const device = ownedDevice(org, user, deviceId);
    checkDevice(device, proof);
    return device;
  }

  async function otlpTokens(ctx, org, deviceId) {
    const device = await deviceRequest(ctx, org, deviceId);
    const expiresAt = new Date(Date.now() + org.otlp.tokenLifetime * 1000).toISOString();
    const tokens = TOKEN_SOURCES.map((source) => ({
      source, token: `otlp_${randomBytes(24).toString('base64url')}`, expiresAt,
    }));
    device.otlpTokens = tokens;
    sendJson(ctx.res, 200, { endpoint: org.otlp.endpoint, tokens });
  }

  async function policy(ctx, org) {
    const deviceId = ctx.req.headers['x-nuvari-device-id'];
    const { token, user } = await authenticate(org, ctx.req, { device: true });
    const proof = await checkProof(ctx, token);
    if (typeof deviceId !== 'string' || deviceId === '') {
      throw deviceFailure(400, 'DEVICE_ID_REQUIRED', 'X-Nuvari-Device-Id ヘッダーが必要です');
    }
    const device = ownedDevice(org, user, deviceId);
    checkDevice(device, proof);
    device.policyFetches += 1;
    sendJson(ctx.res, 200, { managerUrl: org.managerUrl, ...org.policy });
  }

  async function status(ctx, org, deviceId) {
    const device = await deviceRequest(ctx, org, deviceId);
    const body = parseJsonBody(ctx.body);
    checkStatusReport(body);
    device.lastStatus = { receivedAt: new Date().toISOString(), report: body };
    device.statusReports += 1;
    sendEmpty(ctx.res, 204);
  }

  const routes = [
    ['GET', /^\/auth\/desktop\/start$/, signInStart],
    ['GET', /^\/api\/auth\/config$/, issuerConfig],
    ['GET', /^\/api\/desktop\/v1\/session$/, session],
    ['GET', /^\/api\/desktop\/v1\/catalogs$/, catalogs],
    ['POST', /^\/api\/internal\/audit-logs$/, auditLogs],
    ['POST', /^\/api\/desktop\/v1\/devices$/, registerDevice],
    ['POST', /^\/api\/desktop\/v1\/devices\/([^/]+)\/otlp-tokens$/, otlpTokens],
    ['GET', /^\/api\/desktop\/v1\/policy$/, policy],
    ['PUT', /^\/api\/desktop\/v1\/devices\/([^/]+)\/status$/, status],
  ];

  // The endpoints answer under the tenant lookup's base (/t/{slug}) as well as without it; a proof's
  // htu still names the path as requested.
  function routedPath(pathname, org) {
    const base = `/t/${org.slug}`;
    return pathname.startsWith(`${base}/`) ? pathname.slice(base.length) : pathname;
  }

  return async function handleManager(ctx) {
    const org = organizationFor(ctx.host);
    const path = routedPath(ctx.url.pathname, org);
    for (const [method, pattern, handler] of routes) {
      const match = pattern.exec(path);
      if (!match) continue;
      if (ctx.req.method !== method) throw failure(405, 'このメソッドは使えません');
      return handler(ctx, org, ...match.slice(1).map(decodePathSegment));
    }
    throw failure(404, 'ページが見つかりません');
  };
}
