// A scripted browser for the sign-in: it follows the redirects from the sign-in URL (the management
// server's, or the agent's loopback page that redirects there) through the provider's login page,
// submits the user name and stops at the redirect to the agent's loopback callback, which it may
// then deliver. Cookies are kept per host and path.
import { request } from './host_client.mjs';

const REDIRECTS = new Set([301, 302, 303, 307, 308]);
const MAX_STEPS = 20;

class CookieJar {
  #cookies = new Map();

  store(url, setCookie) {
    for (const line of setCookie ?? []) {
      const [pair, ...attributes] = line.split(';').map((part) => part.trim());
      const eq = pair.indexOf('=');
      if (eq <= 0) continue;
      const name = pair.slice(0, eq);
      const value = pair.slice(eq + 1);
      let path = '/';
      let expired = false;
      for (const attribute of attributes) {
        const [key, attributeValue = ''] = attribute.split('=');
        if (key.toLowerCase() === 'path') path = attributeValue || '/';
        if (key.toLowerCase() === 'expires' && Date.parse(attributeValue) <= Date.now()) expired = true;
        if (key.toLowerCase() === 'max-age' && Number(attributeValue) <= 0) expired = true;
      }
      const key = `${url.hostname}|${path}|${name}`;
      if (expired) this.#cookies.delete(key);
      else this.#cookies.set(key, { host: url.hostname, path, name, value });
    }
  }

  header(url) {
    const matching = [...this.#cookies.values()].filter((cookie) => cookie.host === url.hostname
      && (url.pathname === cookie.path || url.pathname.startsWith(cookie.path.endsWith('/') ? cookie.path : `${cookie.path}/`)));
    return matching.length ? matching.map((cookie) => `${cookie.name}=${cookie.value}`).join('; ') : undefined;
  }
}

function loginFormAction(html) {
  const match = /<form[^>]*method="post"[^>]*action="([^"]+)"/i.exec(html);
  return match ? match[1].replace(/&#(\d+);/g, (_, code) => String.fromCharCode(Number(code))) : undefined;
}

// The agent's listener also serves the page the sign-in starts from, which redirects to the
// management server: only its /callback ends the road.
const isLoopbackCallback = (url) => url.protocol === 'http:'
  && (url.hostname === '127.0.0.1' || url.hostname === 'localhost') && url.pathname === '/callback';

// Runs a sign-in from `startUrl` as `username`. Resolves with { callbackUrl, steps, delivered }:
// the URL the provider sent the browser back to, the requests made on the way, and, when
// `deliver` is set, the status and body of the callback request sent to the agent's listener.
export async function signIn(startUrl, username, { hosts, ca, deliver = false } = {}) {
  const jar = new CookieJar();
  const steps = [];
  let url = new URL(startUrl);
  let method = 'GET';
  let body;
  for (let step = 0; step < MAX_STEPS; step += 1) {
    if (isLoopbackCallback(url)) {
      const result = { callbackUrl: url.href, steps, delivered: null };
      if (deliver) {
        const reply = await request(url.href, {});
        result.delivered = { status: reply.status, body: reply.text };
      }
      return result;
    }
    const headers = {};
    const cookie = jar.header(url);
    if (cookie) headers.cookie = cookie;
    const reply = await request(url.href, { hosts, ca, method, headers, body });
    steps.push({ method, url: url.href, status: reply.status });
    const setCookie = reply.headers['set-cookie'];
    jar.store(url, setCookie);

    if (REDIRECTS.has(reply.status) && reply.headers.location) {
      url = new URL(reply.headers.location, url);
      method = 'GET';
      body = undefined;
    } else if (reply.status === 200 && method === 'GET' && loginFormAction(reply.text)) {
      url = new URL(loginFormAction(reply.text), url);
      method = 'POST';
      body = new URLSearchParams({ username });
    } else {
      const error = new Error(`sign-in stopped at ${method} ${url.href} with status ${reply.status}`);
      error.status = reply.status;
      error.body = reply.text;
      error.steps = steps;
      throw error;
    }
  }
  throw new Error('sign-in took too many redirects');
}
