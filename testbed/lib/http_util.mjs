// Pieces shared by every server of the testbed: body reading with a cap, JSON and form replies,
// the log of received requests and the scripted replies that tests queue through the control port.
import { Readable } from 'node:stream';
import { setTimeout as sleep } from 'node:timers/promises';

export const BODY_LIMIT = 1024 * 1024;

export class HttpError extends Error {
  constructor(status, body) {
    super(typeof body?.error === 'string' ? body.error : `HTTP ${status}`);
    this.status = status;
    this.body = body;
  }
}

export async function readBody(req, limit = BODY_LIMIT) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > limit) throw new HttpError(413, { error: 'request body too large' });
    chunks.push(chunk);
  }
  return Buffer.concat(chunks, size);
}

export function sendJson(res, status, value, headers = {}) {
  const text = JSON.stringify(value);
  res.writeHead(status, {
    'content-type': 'application/json; charset=utf-8',
    'content-length': Buffer.byteLength(text),
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(text);
}

export function sendEmpty(res, status, headers = {}) {
  res.writeHead(status, { 'content-length': 0, 'cache-control': 'no-store', ...headers });
  res.end();
}

export function sendText(res, status, text, contentType, headers = {}) {
  res.writeHead(status, {
    'content-type': contentType,
    'content-length': Buffer.byteLength(text),
    'cache-control': 'no-store',
    ...headers,
  });
  res.end(text);
}

// Sends a scripted reply: a body that is a string goes out as given, anything else as JSON.
function sendScripted(res, rule) {
  const headers = rule.headers ?? {};
  if (rule.body === undefined || rule.body === null) {
    sendEmpty(res, rule.status, headers);
  } else if (typeof rule.body === 'string') {
    sendText(res, rule.status, rule.body, headers['content-type'] ?? 'text/plain; charset=utf-8', headers);
  } else {
    sendJson(res, rule.status, rule.body, headers);
  }
}

export function parseJsonBody(body) {
  if (body.length === 0) throw new HttpError(400, { error: 'request body is empty' });
  try {
    return JSON.parse(body.toString('utf8'));
  } catch {
    throw new HttpError(400, { error: 'request body is not JSON' });
  }
}

export function decodePathSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    throw new HttpError(400, { error: 'malformed path' });
  }
}

export function bearerToken(req) {
  const header = req.headers.authorization;
  if (typeof header !== 'string') return undefined;
  const match = /^Bearer ([A-Za-z0-9\-._~+/]+=*)$/.exec(header);
  return match ? match[1] : undefined;
}

// Every request any server received, oldest first, with a cap so that a long run stays small.
export class RequestLog {
  #entries = [];
  #seq = 0;

  constructor(limit = 20000) {
    this.limit = limit;
  }

  add(entry) {
    const record = { seq: ++this.#seq, time: new Date().toISOString(), ...entry };
    this.#entries.push(record);
    if (this.#entries.length > this.limit) this.#entries.shift();
    return record;
  }

  list({ service, method, path, since } = {}) {
    return this.#entries.filter((entry) => (service === undefined || entry.service === service)
      && (method === undefined || entry.method === method)
      && (path === undefined || entry.path === path)
      && (since === undefined || entry.seq > since));
  }

  clear() {
    this.#entries = [];
  }
}

const RULE_KEYS = new Set(['service', 'method', 'path', 'pathPrefix', 'host', 'times', 'status',
  'body', 'headers', 'delayMs', 'drop', 'hold']);

// Replies that tests queue for the next matching requests: a fixed status and body, a delay before
// the normal or scripted reply, a dropped connection, or a hold until the test releases the rule
// (so a test can act while the agent waits for that reply, without guessing a delay).
export class ReplyScript {
  #rules = [];
  #nextId = 0;
  #holds = new Map();

  add(input) {
    if (input === null || typeof input !== 'object' || Array.isArray(input)) {
      throw new HttpError(400, { error: 'a reply rule must be an object' });
    }
    for (const key of Object.keys(input)) {
      if (!RULE_KEYS.has(key)) throw new HttpError(400, { error: `unknown reply rule key: ${key}` });
    }
    const rule = { times: 1, ...input };
    if (typeof rule.service !== 'string') throw new HttpError(400, { error: 'service is required' });
    if (!Number.isInteger(rule.times) || rule.times < 1) throw new HttpError(400, { error: 'times must be a positive integer' });
    if (rule.status !== undefined && !(Number.isInteger(rule.status) && rule.status >= 100 && rule.status <= 599)) {
      throw new HttpError(400, { error: 'status must be an HTTP status' });
    }
    if (rule.delayMs !== undefined && !(Number.isInteger(rule.delayMs) && rule.delayMs >= 0 && rule.delayMs <= 600000)) {
      throw new HttpError(400, { error: 'delayMs must be an integer from 0 to 600000' });
    }
    if (rule.hold !== undefined && rule.hold !== true) throw new HttpError(400, { error: 'hold must be true' });
    if (rule.status === undefined && rule.delayMs === undefined && rule.drop !== true && rule.hold !== true) {
      throw new HttpError(400, { error: 'a reply rule needs status, delayMs, drop or hold' });
    }
    rule.id = ++this.#nextId;
    if (rule.hold) {
      let release;
      const released = new Promise((resolve) => { release = resolve; });
      this.#holds.set(rule.id, { released, release });
    }
    this.#rules.push(rule);
    return rule;
  }

  // Waits while the rule is held; a released (or never held) rule goes on at once.
  async held(rule) {
    await this.#holds.get(rule.id)?.released;
  }

  release(id) {
    const hold = this.#holds.get(id);
    if (hold === undefined) throw new HttpError(404, { error: `no held reply rule ${id}` });
    this.#holds.delete(id);
    hold.release();
  }

  take(service, method, path, host) {
    const index = this.#rules.findIndex((rule) => rule.service === service
      && (rule.method === undefined || rule.method === method)
      && (rule.path === undefined || rule.path === path)
      && (rule.pathPrefix === undefined || path.startsWith(rule.pathPrefix))
      && (rule.host === undefined || rule.host === host));
    if (index < 0) return undefined;
    const rule = this.#rules[index];
    rule.times -= 1;
    if (rule.times === 0) this.#rules.splice(index, 1);
    return rule;
  }

  list() {
    return this.#rules.map((rule) => ({ ...rule }));
  }

  clear() {
    this.#rules = [];
    for (const id of [...this.#holds.keys()]) this.release(id);
  }
}

function hostName(req) {
  const host = req.headers.host ?? '';
  return host.replace(/:\d+$/, '').toLowerCase();
}

// A stand-in for the request whose body was already read, so that a library that reads the body
// itself (the OpenID Connect provider) still finds it.
function replayableRequest(req, body) {
  const replay = Readable.from(body.length > 0 ? [body] : [], { objectMode: false });
  for (const key of ['headers', 'rawHeaders', 'method', 'url', 'httpVersion', 'httpVersionMajor',
    'httpVersionMinor', 'socket', 'complete', 'trailers']) {
    replay[key] = req[key];
  }
  replay.connection = req.socket;
  return replay;
}

// Wraps a service's handler: reads the body, records the request, applies a scripted reply when one
// matches and turns thrown HttpErrors into JSON replies.
export function serviceHandler(service, { log, script }, handler) {
  return async (req, res) => {
    const url = new URL(req.url, 'http://placeholder');
    const host = hostName(req);
    let body;
    try {
      body = await readBody(req);
    } catch (error) {
      const status = error instanceof HttpError ? error.status : 400;
      log.add({ service, method: req.method, host, path: url.pathname, query: url.search,
        headers: { ...req.headers }, body: '', dpop: null, status });
      if (!res.headersSent) sendJson(res, status, { error: error.message });
      return;
    }
    const entry = log.add({ service, method: req.method, host, path: url.pathname, query: url.search,
      headers: { ...req.headers }, body: body.toString('utf8'), dpop: null, status: null });
    res.on('finish', () => {
      if (entry.status === null) entry.status = res.statusCode;
    });

    const rule = script.take(service, req.method, url.pathname, host);
    if (rule?.hold) {
      // Which request a hold caught: a test that holds the next one of a kind tells it apart from
      // others of that kind sent meanwhile.
      entry.heldBy = rule.id;
      await script.held(rule);
    }
    if (rule?.delayMs) await sleep(rule.delayMs);
    if (rule?.drop) {
      entry.status = 'dropped';
      req.socket.destroy();
      return;
    }
    if (rule?.status !== undefined) {
      entry.scripted = rule.id;
      sendScripted(res, rule);
      return;
    }

    try {
      await handler({ req: replayableRequest(req, body), res, url, host, body, entry });
    } catch (error) {
      if (res.headersSent) {
        res.destroy();
      } else if (error instanceof HttpError) {
        sendJson(res, error.status, error.body);
      } else {
        process.stderr.write(`testbed ${service}: ${error.stack ?? error}\n`);
        sendJson(res, 500, { error: 'internal error' });
      }
    }
  };
}
