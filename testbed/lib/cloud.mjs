// The maker's cloud API, https://api.nuvari.test: the tenant lookup by organisation code and the
// tool-search embeddings, whose vectors are derived from the text alone so that runs repeat.
import { createHash } from 'node:crypto';

import { HttpError, bearerToken, decodePathSegment, parseJsonBody, sendJson } from './http_util.mjs';

export const EMBEDDING_MODEL = 'text-embedding-3-small';
export const EMBEDDING_DIMENSIONS = 64;
const MAX_TEXTS = 2048;

const failure = (status, error) => new HttpError(status, { error });

// A unit vector made from SHA-256 blocks of the text: the same text always gives the same vector.
export function embedText(text, dimensions = EMBEDDING_DIMENSIONS) {
  const values = [];
  for (let block = 0; values.length < dimensions; block += 1) {
    const digest = createHash('sha256').update(`${block}\u0000${text}`, 'utf8').digest();
    for (let i = 0; i + 1 < digest.length && values.length < dimensions; i += 2) {
      values.push(digest.readInt16BE(i) / 32768);
    }
  }
  const norm = Math.hypot(...values);
  return values.map((value) => Math.fround(value / norm));
}

function tokenIssuer(token) {
  const parts = token.split('.');
  if (parts.length !== 3) return undefined;
  try {
    return JSON.parse(Buffer.from(parts[1], 'base64url').toString('utf8')).iss;
  } catch {
    return undefined;
  }
}

export function createCloud({ orgs, realms }) {
  // Any realm's token opens the cloud API; the realm is picked by the token's issuer.
  async function authenticate(req) {
    const token = bearerToken(req);
    if (!token) throw failure(401, 'アクセストークンがありません');
    const issuer = tokenIssuer(token);
    const candidates = [...realms.values()].filter((realm) => issuer === undefined || realm.issuer === issuer);
    for (const realm of candidates) {
      const claims = await realm.verifyAccessToken(token);
      if (claims && !realm.isRevoked(claims.jti)) return claims;
    }
    throw failure(401, 'アクセストークンが無効です');
  }

  function connection({ res }, code) {
    const org = orgs.get(code);
    if (!org) throw failure(404, '組織が見つかりません');
    sendJson(res, 200, { managerUrl: org.connectionUrl });
  }

  async function embeddings(ctx) {
    await authenticate(ctx.req);
    const body = parseJsonBody(ctx.body);
    if (body === null || typeof body !== 'object' || Array.isArray(body)) throw failure(400, 'リクエストの形が不正です');
    if (body.model !== EMBEDDING_MODEL) throw failure(400, `model は ${EMBEDDING_MODEL} だけに対応しています`);
    const { texts } = body;
    if (!Array.isArray(texts) || texts.length === 0 || texts.length > MAX_TEXTS
      || !texts.every((text) => typeof text === 'string')) {
      throw failure(400, `texts は1から${MAX_TEXTS}個の文字列で指定してください`);
    }
    sendJson(ctx.res, 200, { model: EMBEDDING_MODEL, embeddings: texts.map((text) => embedText(text)) });
  }

  return async function handleCloud(ctx) {
    const { pathname } = ctx.url;
    const lookup = /^\/v1\/organizations\/([^/]+)\/connection$/.exec(pathname);
    if (lookup) {
      if (ctx.req.method !== 'GET') throw failure(405, 'このメソッドは使えません');
      return connection(ctx, decodePathSegment(lookup[1]));
    }
    if (pathname === '/v1/tool-search/embeddings') {
      if (ctx.req.method !== 'POST') throw failure(405, 'このメソッドは使えません');
      return embeddings(ctx);
    }
    throw failure(404, 'ページが見つかりません');
  };
}
