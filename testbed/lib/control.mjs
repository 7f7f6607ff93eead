// The control interface for tests, plain JSON over HTTP on 127.0.0.1 only: organisation state,
// scripted replies, revocations, the scripted sign-in and the log of every request received.
import { signIn } from './browser.mjs';
import { HttpError, decodePathSegment, parseJsonBody, sendJson } from './http_util.mjs';

const LOOPBACK_PEERS = new Set(['127.0.0.1', '::ffff:127.0.0.1', '::1']);

const notFound = (what) => new HttpError(404, { error: `${what} not found` });

function optionalJson(body) {
  return body.length === 0 ? {} : parseJsonBody(body);
}

function requestFilter(query) {
  const filter = {};
  for (const key of ['service', 'method', 'path']) if (query.has(key)) filter[key] = query.get(key);
  if (query.has('since')) filter.since = Number(query.get('since'));
  return filter;
}

export function createControl(testbed) {
  const { orgs, realms, log, script, endSessions, connector } = testbed;

  function organization(slug) {
    const org = orgs.get(slug);
    if (!org) throw notFound(`organisation ${slug}`);
    return org;
  }

  function device(org, id) {
    const found = org.devices.get(id);
    if (!found) throw notFound(`device ${id}`);
    return found;
  }

  function subjectOf(org, input) {
    if (typeof input.sub === 'string') return input.sub;
    if (typeof input.username !== 'string') throw new HttpError(400, { error: 'username or sub is required' });
    const user = org.users.get(input.username);
    if (!user) throw notFound(`user ${input.username}`);
    return user.sub;
  }

  const routes = [
    ['GET', /^\/$/, () => testbed.info],
    ['GET', /^\/orgs$/, () => [...orgs.values()].map((org) => org.summary())],
    ['POST', /^\/orgs$/, async ({ body }) => (await testbed.addOrganization(parseJsonBody(body))).summary()],
    ['GET', /^\/orgs\/([^/]+)$/, (_, slug) => organization(slug).summary()],
    ['PATCH', /^\/orgs\/([^/]+)$/, ({ body }, slug) => {
      const org = organization(slug);
      const input = parseJsonBody(body);
      if (input.slug !== undefined || input.realm !== undefined || input.id !== undefined) {
        throw new HttpError(400, { error: 'slug, realm and id cannot change' });
      }
      org.update(input);
      return org.summary();
    }],
    ['PUT', /^\/orgs\/([^/]+)\/users\/([^/]+)$/, ({ body }, slug, username) => organization(slug)
      .putUser({ ...parseJsonBody(body), username })],
    ['DELETE', /^\/orgs\/([^/]+)\/users\/([^/]+)$/, (_, slug, username) => {
      if (!organization(slug).users.delete(username)) throw notFound(`user ${username}`);
      return {};
    }],
    ['GET', /^\/orgs\/([^/]+)\/devices$/, (_, slug) => [...organization(slug).devices.values()]],
    ['GET', /^\/orgs\/([^/]+)\/devices\/([^/]+)$/, (_, slug, id) => device(organization(slug), id)],
    ['POST', /^\/orgs\/([^/]+)\/devices\/([^/]+)\/revoke$/, (_, slug, id) => {
      const found = device(organization(slug), id);
      found.revokedAt ??= new Date().toISOString();
      return found;
    }],
    ['POST', /^\/orgs\/([^/]+)\/devices\/([^/]+)\/replace$/, (_, slug, id) => {
      const found = device(organization(slug), id);
      found.replacedAt ??= new Date().toISOString();
      return found;
    }],
    ['POST', /^\/orgs\/([^/]+)\/sessions\/revoke$/, async ({ body }, slug) => {
      const org = organization(slug);
      const sub = subjectOf(org, parseJsonBody(body));
      await realms.get(slug).revokeSubject(sub);
      const revokedAt = new Date().toISOString();
      org.revokedSessions.set(sub, revokedAt);
      return { sub, revokedAt };
    }],
    ['GET', /^\/orgs\/([^/]+)\/audit-logs$/, (_, slug) => organization(slug).auditLogs],
    ['DELETE', /^\/orgs\/([^/]+)\/audit-logs$/, (_, slug) => {
      organization(slug).auditLogs = [];
      return {};
    }],
    ['GET', /^\/end-sessions$/, () => endSessions],
    ['GET', /^\/requests$/, ({ url }) => log.list(requestFilter(url.searchParams))],
    ['DELETE', /^\/requests$/, () => {
      log.clear();
      return {};
    }],
    ['GET', /^\/replies$/, () => script.list()],
    ['POST', /^\/replies$/, ({ body }) => {
      const input = parseJsonBody(body);
      return (Array.isArray(input) ? input : [input]).map((rule) => script.add(rule));
    }],
    ['POST', /^\/replies\/(\d+)\/release$/, (_, id) => {
      script.release(Number(id));
      return {};
    }],
    ['DELETE', /^\/replies$/, () => {
      script.clear();
      return {};
    }],
    ['POST', /^\/sign-in$/, async ({ body }) => {
      const input = parseJsonBody(body);
      if (typeof input.url !== 'string' || typeof input.username !== 'string') {
        throw new HttpError(400, { error: 'url and username are required' });
      }
      try {
        return await signIn(input.url, input.username,
          { hosts: testbed.info.hosts, ca: testbed.ca, deliver: input.deliver === true });
      } catch (error) {
        throw new HttpError(502, { error: error.message, status: error.status ?? null,
          steps: error.steps ?? [] });
      }
    }],
    ['GET', /^\/connector$/, () => connector.summary()],
    ['POST', /^\/connector\/clients$/, ({ body }) => connector.putClient(parseJsonBody(body))],
    ['POST', /^\/connector\/refresh-tokens$/, ({ body }) => connector.issueRefreshToken(parseJsonBody(body))],
    ['PATCH', /^\/connector\/settings$/, ({ body }) => connector.updateSettings(optionalJson(body))],
  ];

  return async function handleControl(ctx) {
    const { req, res, url } = ctx;
    // Loopback peers only, and a Host of our own, so that a web page cannot reach the interface
    // through a rebound name.
    const host = req.headers.host ?? '';
    if (!LOOPBACK_PEERS.has(req.socket.remoteAddress) || !/^(127\.0\.0\.1|localhost):\d+$/.test(host)) {
      throw new HttpError(403, { error: 'the control interface answers loopback clients only' });
    }
    for (const [method, pattern, handler] of routes) {
      const match = pattern.exec(url.pathname);
      if (!match || req.method !== method) continue;
      const args = match.slice(1).map(decodePathSegment);
      const result = await handler(ctx, ...args);
      sendJson(res, method === 'POST' && url.pathname === '/orgs' ? 201 : 200, result);
      return;
    }
    throw notFound(`${req.method} ${url.pathname}`);
  };
}
