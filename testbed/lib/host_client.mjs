// An HTTP client that reaches the testbed's host names on loopback the way the agent does: the
// name stays in the URL, the TLS server name and the Host header, and only the connection goes to
// 127.0.0.1 on the mapped port. Nothing touches /etc/hosts or the network.
import http from 'node:http';
import https from 'node:https';

// hosts: { 'login.nuvari.test': port, '*.orgs.nuvari.test': port, ... }
export function portForHost(hosts, hostname) {
  if (Object.hasOwn(hosts, hostname)) return hosts[hostname];
  for (const [pattern, port] of Object.entries(hosts)) {
    if (pattern.startsWith('*.')) {
      const suffix = pattern.slice(1);
      const label = hostname.slice(0, -suffix.length);
      if (hostname.endsWith(suffix) && label.length > 0 && !label.includes('.')) return port;
    }
  }
  return undefined;
}

function encodeBody(body, headers) {
  if (body === undefined) return undefined;
  if (Buffer.isBuffer(body) || typeof body === 'string') return Buffer.from(body);
  if (body instanceof URLSearchParams) {
    headers['content-type'] ??= 'application/x-www-form-urlencoded';
    return Buffer.from(body.toString());
  }
  headers['content-type'] ??= 'application/json';
  return Buffer.from(JSON.stringify(body));
}

// Sends one request and resolves with { status, headers, body, text, json() }. A body that is an
// object goes out as JSON, URLSearchParams as a form.
export function request(url, { hosts = {}, ca, method = 'GET', headers = {}, body } = {}) {
  const target = new URL(url);
  const sendHeaders = { ...headers };
  const payload = encodeBody(body, sendHeaders);
  if (payload !== undefined) sendHeaders['content-length'] = payload.length;
  const secure = target.protocol === 'https:';
  const mapped = portForHost(hosts, target.hostname);
  const options = {
    method,
    host: mapped === undefined ? target.hostname : '127.0.0.1',
    port: mapped ?? (target.port || (secure ? 443 : 80)),
    path: target.pathname + target.search,
    headers: { host: target.host, ...sendHeaders },
    agent: false,
  };
  if (secure) {
    options.servername = target.hostname;
    if (ca) options.ca = ca;
  }
  return new Promise((resolve, reject) => {
    const req = (secure ? https : http).request(options, (res) => {
      const chunks = [];
      res.on('data', (chunk) => chunks.push(chunk));
      res.on('error', reject);
      res.on('end', () => {
        const buffer = Buffer.concat(chunks);
        const text = buffer.toString('utf8');
        resolve({
          status: res.statusCode,
          headers: res.headers,
          body: buffer,
          text,
          json: () => JSON.parse(text),
        });
      });
    });
    req.on('error', reject);
    req.end(payload);
  });
}
