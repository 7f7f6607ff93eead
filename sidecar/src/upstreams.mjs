// Connections to the upstream MCP servers of the configuration in force. A connection is opened
// on the first call or listing that needs it and kept while the configuration keeps its server
// unchanged; a server that the configuration drops or changes is closed (its process group
// ended). Each connection remembers the upstream's tool list until the upstream announces a
// change, the connection drops, or a new configuration arrives.

import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { ToolListChangedNotificationSchema } from '@modelcontextprotocol/sdk/types.js';
import { getDefaultEnvironment } from '@modelcontextprotocol/sdk/client/stdio.js';
import { SSEClientTransport } from '@modelcontextprotocol/sdk/client/sse.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { outboundFetch } from './outbound_http.mjs';
import { ProcessGroupTransport } from './process_group_transport.mjs';
import { log } from './stderr_log.mjs';
import { RUNTIME_NAME, RUNTIME_VERSION } from './identity.mjs';
import { objectSchema } from './runtime_config.mjs';

const CONNECT_TIMEOUT_MS = 30_000;
const SDK_ERROR_PREFIX = /^MCP error -?\d+: /;
const LIST_TIMEOUT_MS = 30_000;
// A server that keeps handing out cursors must not keep the listing going for ever.
const MAX_LIST_PAGES = 100;

// The upstream's tools as {name, description, inputSchema}, every page of them.
async function listUpstreamTools(client) {
  const tools = [];
  let cursor;
  for (let page = 0; page < MAX_LIST_PAGES; page += 1) {
    const answer = await client.listTools(cursor === undefined ? undefined : { cursor }, { timeout: LIST_TIMEOUT_MS });
    for (const tool of answer.tools) {
      tools.push({ name: tool.name, description: tool.description ?? '', inputSchema: objectSchema(tool.inputSchema) });
    }
    cursor = answer.nextCursor;
    if (cursor === undefined) break;
  }
  return tools;
}

// What makes two configurations of one server the same connection.
export function connectionKey(server) {
  return JSON.stringify([server.transportType, server.command, server.args, server.env, server.url, server.authType, server.headers]);
}

function createTransport(server) {
  if (server.transportType === 'STDIO') {
    return new ProcessGroupTransport({
      command: server.command,
      args: server.args,
      env: { ...getDefaultEnvironment(), ...server.env },
      onStderrLine: (line) => log.upstream(server.name, line, server.secrets),
    });
  }
  const url = new URL(server.url);
  const options = { requestInit: { headers: server.headers }, fetch: outboundFetch };
  return server.transportType === 'SSE' ? new SSEClientTransport(url, options) : new StreamableHTTPClientTransport(url, options);
}

class UpstreamConnection {
  #server;
  #onToolsChanged;
  #client = null;
  #connecting = null;
  #tools = null;
  #closed = false;

  constructor(server, onToolsChanged) {
    this.#server = server;
    this.#onToolsChanged = onToolsChanged;
    this.key = connectionKey(server);
  }

  get server() {
    return this.#server;
  }

  // The connected client, connecting first when needed. A failed attempt is not remembered, so
  // the next call tries again.
  client() {
    if (this.#client) return Promise.resolve(this.#client);
    this.#connecting ??= this.#connect().finally(() => {
      this.#connecting = null;
    });
    return this.#connecting;
  }

  // The upstream's tool list, listed once and then remembered. A failed listing is not
  // remembered either.
  tools() {
    if (this.#tools === null) {
      const listing = this.client().then(listUpstreamTools);
      this.#tools = listing;
      listing.catch(() => {
        if (this.#tools === listing) this.#tools = null;
      });
    }
    return this.#tools;
  }

  forgetTools() {
    this.#tools = null;
  }

  async #connect() {
    const client = new Client({ name: RUNTIME_NAME, version: RUNTIME_VERSION }, { capabilities: {} });
    client.onerror = () => {};
    client.onclose = () => {
      if (this.#client !== client) return;
      this.#client = null;
      this.#tools = null;
    };
    client.setNotificationHandler(ToolListChangedNotificationSchema, () => {
      if (this.#closed) return;
      this.#tools = null;
      this.#onToolsChanged(this.#server.name);
    });
    try {
      await client.connect(createTransport(this.#server), { timeout: CONNECT_TIMEOUT_MS });
    } catch (error) {
      // A failure to connect is the server's failure, whatever error the SDK reports it with.
      throw new Error(`cannot connect: ${String(error?.message ?? error).replace(SDK_ERROR_PREFIX, '')}`);
    }
    if (this.#closed) {
      await client.close();
      throw new Error('the server was removed from the configuration');
    }
    this.#client = client;
    return client;
  }

  async close() {
    this.#closed = true;
    const pending = this.#connecting;
    const client = this.#client;
    this.#client = null;
    if (client) await client.close().catch(() => {});
    if (pending) await pending.catch(() => {});
  }
}

export class UpstreamPool {
  #connections = new Map();
  #onToolsChanged;

  // onToolsChanged(serverName) is called when an upstream announces a new tool list.
  constructor(onToolsChanged) {
    this.#onToolsChanged = onToolsChanged;
  }

  // Keeps the connections whose server is unchanged, closes the others in the background.
  reconcile(servers) {
    const next = new Map();
    for (const [name, server] of servers) {
      const current = this.#connections.get(name);
      if (current && current.key === connectionKey(server)) {
        current.forgetTools();
        next.set(name, current);
      } else next.set(name, new UpstreamConnection(server, this.#onToolsChanged));
    }
    for (const [name, connection] of this.#connections) {
      if (next.get(name) !== connection) {
        connection.close().catch((error) => log.warn(`closing upstream ${name} failed: ${error.message}`));
      }
    }
    this.#connections = next;
  }

  client(serverName) {
    return this.#connection(serverName).then((connection) => connection.client());
  }

  tools(serverName) {
    return this.#connection(serverName).then((connection) => connection.tools());
  }

  #connection(serverName) {
    const connection = this.#connections.get(serverName);
    return connection ? Promise.resolve(connection) : Promise.reject(new Error(`no upstream server named ${serverName}`));
  }

  // After a transport failure (an upstream that restarted and forgot our session, a dropped
  // connection) the next call starts over with a fresh connection.
  reset(serverName) {
    const connection = this.#connections.get(serverName);
    if (!connection) return;
    this.#connections.set(serverName, new UpstreamConnection(connection.server, this.#onToolsChanged));
    connection.close().catch(() => {});
  }

  async closeAll() {
    const connections = [...this.#connections.values()];
    this.#connections = new Map();
    await Promise.all(connections.map((connection) => connection.close().catch(() => {})));
  }
}
