// Verification of the DPoP proofs (RFC 9449) that the agent sends with every device request: an
// ES256 JWT signed by the device key that its header carries, bound to the method, the URL, the
// time, a unique id and the access token.
import { createHash } from 'node:crypto';
import * as jose from 'jose';

export const DEFAULT_IAT_WINDOW_SECONDS = 60;

function accessTokenHash(token) {
  return createHash('sha256').update(token, 'utf8').digest('base64url');
}

// The form of a URL that proofs are compared in: parsed, without query and fragment.
export function htuOf(url) {
  const parsed = new URL(url);
  parsed.search = '';
  parsed.hash = '';
  return parsed.href;
}

// Remembers the proof ids seen per key until they fall out of the time window.
export class ReplayCache {
  #seen = new Map();

  // Records the id; answers false when it was seen before.
  remember(jkt, jti, expiresAt, now) {
    for (const [key, expiry] of this.#seen) if (expiry < now) this.#seen.delete(key);
    const key = `${jkt} ${jti}`;
    if (this.#seen.has(key)) return false;
    this.#seen.set(key, expiresAt);
    return true;
  }
}

function refusal(error) {
  return { valid: false, error };
}

// Checks `proof` for a request. Answers { valid: true, jkt, jwk } or { valid: false, error }.
export async function verifyDpopProof(proof, { method, url, accessToken, replayCache,
  now = Math.floor(Date.now() / 1000), windowSeconds = DEFAULT_IAT_WINDOW_SECONDS }) {
  if (typeof proof !== 'string' || proof.length === 0) return refusal('missing DPoP proof');
  let header;
  try {
    header = jose.decodeProtectedHeader(proof);
  } catch {
    return refusal('DPoP proof is not a JWS');
  }
  if (header.typ !== 'dpop+jwt') return refusal('DPoP proof typ must be dpop+jwt');
  if (header.alg !== 'ES256') return refusal('DPoP proof alg must be ES256');
  const { jwk } = header;
  if (!jwk || jwk.kty !== 'EC' || jwk.crv !== 'P-256' || typeof jwk.x !== 'string' || typeof jwk.y !== 'string') {
    return refusal('DPoP proof jwk must be a P-256 public key');
  }
  if ('d' in jwk) return refusal('DPoP proof jwk holds a private key');

  let payload;
  try {
    const key = await jose.importJWK(jwk, 'ES256');
    ({ payload } = await jose.jwtVerify(proof, key, { typ: 'dpop+jwt', algorithms: ['ES256'] }));
  } catch {
    return refusal('DPoP proof signature does not verify');
  }
  const jkt = await jose.calculateJwkThumbprint(jwk, 'sha256');

  if (payload.htm !== method) return refusal('DPoP proof htm does not match the method');
  let claimedHtu;
  try {
    claimedHtu = htuOf(payload.htu);
  } catch {
    return refusal('DPoP proof htu is not a URL');
  }
  if (claimedHtu !== htuOf(url)) return refusal('DPoP proof htu does not match the URL');
  if (!Number.isInteger(payload.iat)) return refusal('DPoP proof iat is missing');
  if (Math.abs(now - payload.iat) > windowSeconds) return refusal('DPoP proof iat is outside the time window');
  if (typeof payload.ath !== 'string' || payload.ath !== accessTokenHash(accessToken)) {
    return refusal('DPoP proof ath does not match the access token');
  }
  if (typeof payload.jti !== 'string' || payload.jti.length === 0) return refusal('DPoP proof jti is missing');
  if (!replayCache.remember(jkt, payload.jti, payload.iat + windowSeconds, now)) {
    return refusal('DPoP proof jti was used before');
  }
  return { valid: true, jkt, jwk: { kty: jwk.kty, crv: jwk.crv, x: jwk.x, y: jwk.y } };
}
