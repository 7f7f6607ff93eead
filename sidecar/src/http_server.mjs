// HTTP mode: one Streamable HTTP endpoint on the loopback interface for all AI clients, one MCP
// session per client. Connections of another local account are refused first (they would use
// this user's credentials); then requests whose Host is not this endpoint, or that carry a
// browser Origin other than a loopback one (DNS rebinding protection).

import { randomUUID } from 'node:crypto';
import http from 'node:http';
import { StreamableHTTPServerTransport } from '@modelcontextprotocol/sdk/server/streamableHttp.js';
import { isInitializeRequest } from '@modelcontextprotocol/sdk/types.js';
import { PeerLookups } from './peer_user.mjs';
import { log } from './stderr_log.mjs';

export const MCP_PATH = '/mcp';
export const LISTEN_HOST = '127.0.0.1';
const MAX_BODY_BYTES = 16 * 1024 * 1024;
// Clients that go away without ending their session leave it behind; beyond this many, the
// least recently used session is closed (its client, if it comes back, starts a new one).
export const MAX_SESSIONS = 256;
const LOOPBACK_HOSTNAMES = new Set(['127.0.0.1', 'localhost', '[::1]']);
// How long an idle connection stays open: well beyond what clients keep one (Node.js's fetch 4 s,
// Python's httpx 5 s), so that a client never sends its next request on a connection this end is
// closing at the same moment (Node.js's own 5 s made that request fail with "other side closed").
const KEEP_ALIVE_MS = 30_000;
// A connection of another account is answered 403 and closed at its first request, and closed
// this long after its refusal at the latest (whether it sends a request or not, slowly or not),
// so that another account cannot hold this program's descriptors.
const REFUSED_LINGER_MS = 5_000;

export function isAllowedHost(hostHeader, port) {
  if (typeof hostHeader !== 'string') return false;
  const host = hostHeader.toLowerCase();
  return host === `127.0.0.1:${port}` || host === `localhost:${port}`;
}

export function isAllowedOrigin(originHeader) {
  if (originHeader === undefined) return true;
  let origin;
  try {
    origin = new URL(originHeader);
  } catch {
    return false;
  }
  return (origin.protocol === 'http:' || origin.protocol === 'https:') && LOOPBACK_HOSTNAMES.has(origin.hostname);
}

function sendJsonRpcError(res, status, code, message, headers = {}) {
  res.writeHead(status, { 'content-type': 'application/json', ...headers });
  res.end(JSON.stringify({ jsonrpc: '2.0', error: { code, message }, id: null }));
}

class BodyTooLarge extends Error {}

async function readJsonBody(req) {
  const chunks = [];
  let size = 0;
  for await (const chunk of req) {
    size += chunk.length;
    if (size > MAX_BODY_BYTES) throw new BodyTooLarge();
    chunks.push(chunk);
  }
  return JSON.parse(Buffer.concat(chunks).toString('utf8'));
}

function startsSession(body) {
  return Array.isArray(body) ? body.some(isInitializeRequest) : isInitializeRequest(body);
}

export class HttpEndpoint {
  #gateway;
  #port = 0;
  #server = http.createServer({ keepAliveTimeout: KEEP_ALIVE_MS }, (req, res) => {
    this.#handle(req, res).catch(() => {
      if (!res.headersSent) sendJsonRpcError(res, 500, -32603, 'Internal error');
      else res.end();
    });
  });
  #sessions = new Map();
  // Per connection, whether its client is our own user: looked up once, when it opens.
  #ownUser = new WeakMap();
  #peers = new PeerLookups();

  constructor(gateway) {
    this.#gateway = gateway;
    this.#server.on('connection', (socket) => this.#ownUser.set(socket, this.#checkPeer(socket)));
  }

  // Resolves with the endpoint URL once listening: on an inherited listening socket ({ fd }), or on
  // a port of 127.0.0.1 ({ port }).
  listen({ fd, port }) {
    return new Promise((resolve, reject) => {
      this.#server.once('error', reject);
      this.#server.listen(fd === undefined ? { port, host: LISTEN_HOST } : { fd }, () => {
        this.#server.off('error', reject);
        this.#port = this.#server.address().port;
        resolve(`http://${LISTEN_HOST}:${this.#port}${MCP_PATH}`);
      });
    });
  }

  async close() {
    const transports = [...this.#sessions.values()];
    this.#sessions.clear();
    await Promise.all(transports.map((transport) => transport.close().catch(() => {})));
    await new Promise((resolve) => {
      this.#server.close(resolve);
      this.#server.closeAllConnections();
    });
  }

  // Resolves with whether the connection's client socket is our own user's.
  async #checkPeer(socket) {
    const connection = {
      clientAddress: socket.remoteAddress,
      clientPort: socket.remotePort,
      endpointAddress: socket.localAddress,
      endpointPort: socket.localPort,
    };
    let uid = null;
    try {
      uid = await this.#peers.lookup(connection);
    } catch {
      // Refused below, as an unknown user.
    }
    if (uid === process.getuid()) return true;
    // A client gone already (one that only tried the port, say) is no longer listed: no report.
    if (socket.destroyed) return false;
    log.warn(`refused a connection of ${uid === null ? 'an unknown local user' : `the local user with uid ${uid}`}`);
    const timer = setTimeout(() => socket.destroy(), REFUSED_LINGER_MS);
    socket.once('close', () => clearTimeout(timer));
    return false;
  }

  async #handle(req, res) {
    let ownUser = this.#ownUser.get(req.socket);
    if (ownUser === undefined) {
      ownUser = this.#checkPeer(req.socket);
      this.#ownUser.set(req.socket, ownUser);
    }
    if (!(await ownUser)) {
      // Closed once the answer is out: the next request would be refused all the same.
      sendJsonRpcError(res, 403, -32000, 'Forbidden: the connection belongs to another local user', { connection: 'close' });
      return;
    }
    if (!isAllowedHost(req.headers.host, this.#port)) {
      sendJsonRpcError(res, 403, -32000, 'Forbidden: invalid Host header');
      return;
    }
    // The SDK's HTTP layer, @hono/node-server 1.19 (held there for Node.js 18, see package.json),
    // answers 400 to a Host that is not in lower case, which HTTP allows: the one allowed above
    // goes on in lower case.
    req.headers.host = req.headers.host.toLowerCase();
    if (!isAllowedOrigin(req.headers.origin)) {
      sendJsonRpcError(res, 403, -32000, 'Forbidden: invalid Origin header');
      return;
    }
    if (new URL(req.url, 'http://localhost').pathname !== MCP_PATH) {
      sendJsonRpcError(res, 404, -32000, 'Not found');
      return;
    }
    if (!['POST', 'GET', 'DELETE'].includes(req.method)) {
      res.writeHead(405, { allow: 'GET, POST, DELETE' }).end();
      return;
    }

    let body;
    if (req.method === 'POST') {
      try {
        body = await readJsonBody(req);
      } catch (error) {
        if (error instanceof BodyTooLarge) sendJsonRpcError(res, 413, -32600, 'Request body too large');
        else sendJsonRpcError(res, 400, -32700, 'Parse error');
        return;
      }
    }

    const sessionId = req.headers['mcp-session-id'];
    if (typeof sessionId === 'string') {
      const transport = this.#sessions.get(sessionId);
      if (!transport) {
        sendJsonRpcError(res, 404, -32001, 'Session not found');
        return;
      }
      this.#sessions.delete(sessionId);
      this.#sessions.set(sessionId, transport);
      await transport.handleRequest(req, res, body);
      return;
    }
    if (req.method !== 'POST' || !startsSession(body)) {
      sendJsonRpcError(res, 400, -32000, 'Bad Request: No valid session ID provided');
      return;
    }
    await this.#startSession(req, res, body);
  }

  async #startSession(req, res, body) {
    const transport = new StreamableHTTPServerTransport({
      // Answers go out as event streams. The SDK's plain JSON answers would save about 2 ms a
      // call, but its transport (1.32) keeps every such call's stream entry for the session's
      // whole life, which a long-lived gateway cannot afford.
      sessionIdGenerator: () => randomUUID(),
      onsessioninitialized: (id) => {
        this.#sessions.set(id, transport);
        if (this.#sessions.size > MAX_SESSIONS) {
          const [, oldest] = this.#sessions.entries().next().value;
          oldest.close().catch(() => {});
        }
      },
    });
    transport.onclose = () => {
      if (transport.sessionId) this.#sessions.delete(transport.sessionId);
    };
    await this.#gateway.createServer().connect(transport);
    await transport.handleRequest(req, res, body);
  }
}
