// Runs the bundled runtime program as the agent does and speaks to it as an AI client would.
// Every wait is bounded.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StreamableHTTPClientTransport } from '@modelcontextprotocol/sdk/client/streamableHttp.js';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';

export const BUNDLE = process.env.SIDECAR_BUNDLE ?? fileURLToPath(new URL('../dist/index.mjs', import.meta.url));
// The Node.js that runs the program (SIDECAR_NODE, else this one): the suite runs it on each
// release it supports, while the tests and their servers stay on this one.
export const RUNTIME_NODE = process.env.SIDECAR_NODE ?? process.execPath;
export const FIXTURES = fileURLToPath(new URL('./fixtures/', import.meta.url));
export const SIDECAR_ROOT = fileURLToPath(new URL('../', import.meta.url));
export const READY_PREFIX = '[INFO] Desktop v2 MCP HTTP proxy listening on ';
export const RUNTIME_MARKER = '@@NUVARI_RUNTIME@@';
export const AUDIT_MARKER = '@@NUVARI_AUDIT@@';
export const WAIT_MS = 15_000;
export const CLIENT_INFO = { name: 'harness-client', version: '9.8.7' };

export function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`timed out after ${ms} ms waiting for ${what}`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

// An environment without the variables of the machine's own session: a temporary HOME, and only
// what the runtime needs to find node and the fixtures.
function sandboxEnv(home, extra = {}) {
  return { PATH: process.env.PATH, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_DATA_HOME: join(home, '.local/share'), ...extra };
}

export class RuntimeProcess {
  // passed: a descriptor of this process that the program gets as its descriptor 3, as the agent
  // hands down its listening socket.
  constructor({ mode, env = {}, port = '0', bundle = BUNDLE, passed }) {
    const modeEnv =
      mode === 'stdio'
        ? { NUVARI_MCP_RUNTIME_CONTROL_STDIN: '1' }
        : mode === 'http'
          ? { NUVARI_MCP_HTTP_SERVER: '1', NUVARI_MCP_HTTP_PORT: port }
          : {};
    const home = mkdtempSync(join(tmpdir(), 'nuvari-sidecar-test-'));
    const stdio = passed === undefined ? ['pipe', 'pipe', 'pipe'] : ['pipe', 'pipe', 'pipe', passed];
    this.child = spawn(RUNTIME_NODE, [bundle], { env: sandboxEnv(home, { ...modeEnv, ...env }), stdio });
    this.stderrBytes = [];
    this.stdoutBytes = [];
    this.lines = [];
    this.waiters = [];
    let pending = '';
    this.child.stderr.on('data', (chunk) => {
      this.stderrBytes.push(chunk);
      pending += chunk.toString('utf8');
      const parts = pending.split('\n');
      pending = parts.pop();
      for (const line of parts) this.#addLine(line);
    });
    this.child.stdin.on('error', () => {});
    this.exit = new Promise((resolve) =>
      this.child.once('exit', (code, signal) => {
        rmSync(home, { recursive: true, force: true });
        resolve({ code, signal });
      }),
    );
  }

  #addLine(line) {
    this.lines.push(line);
    for (const waiter of [...this.waiters]) {
      if (waiter.predicate(line)) {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        waiter.resolve(line);
      }
    }
  }

  waitForLine(predicate, what = 'a stderr line', ms = WAIT_MS) {
    const seen = this.lines.find(predicate);
    if (seen !== undefined) return Promise.resolve(seen);
    return withTimeout(new Promise((resolve) => this.waiters.push({ predicate, resolve })), ms, what);
  }

  sendLine(text) {
    this.child.stdin.write(`${text}\n`);
  }

  sendControl(generation, runtime) {
    this.sendLine(JSON.stringify({ generation, runtime }));
  }

  ack(generation) {
    return this.waitForLine((line) => line.startsWith(RUNTIME_MARKER) && line.endsWith(`:${generation}`), `the ack of ${generation}`);
  }

  async configure(generation, runtime) {
    this.sendControl(generation, runtime);
    const line = await this.ack(generation);
    return line.slice(RUNTIME_MARKER.length, line.lastIndexOf(':'));
  }

  async ready() {
    const line = await this.waitForLine((text) => text.startsWith(READY_PREFIX), 'the ready line');
    return line.slice(READY_PREFIX.length);
  }

  // The decoded audit events, of one tool when toolName is given.
  audits(toolName) {
    const events = this.lines.filter((line) => line.startsWith(AUDIT_MARKER)).map((line) => decodeAudit(line));
    return toolName === undefined ? events : events.filter((event) => event.toolName === toolName);
  }

  // Audit lines can arrive after the call's answer (two different streams): waits for them.
  waitForAudits(count, toolName) {
    return withTimeout(
      (async () => {
        while (this.audits(toolName).length < count) await new Promise((resolve) => setTimeout(resolve, 10));
        return this.audits(toolName);
      })(),
      WAIT_MS,
      `${count} audit lines`,
    );
  }

  exited(ms = WAIT_MS) {
    return withTimeout(this.exit, ms, 'the runtime to exit');
  }

  async stop() {
    this.child.stdin.end();
    try {
      await this.exited(5000);
    } catch {
      this.child.kill('SIGKILL');
      await this.exit;
    }
  }
}

// The program's standard error as the agent requires it: valid UTF-8, whole lines, and each line
// a marker, the ready line or tagged log text.
export function assertWellFormedStderr(runtime) {
  const text = new TextDecoder('utf-8', { fatal: true }).decode(Buffer.concat(runtime.stderrBytes));
  assert.ok(text === '' || text.endsWith('\n'), 'stderr ends with a whole line');
  for (const line of runtime.lines) {
    if (line.startsWith(RUNTIME_MARKER)) assert.match(line, /^@@NUVARI_RUNTIME@@(applied|rejected):\d+$/);
    else if (line.startsWith(AUDIT_MARKER)) assert.equal(typeof decodeAudit(line).toolName, 'string');
    else if (line.startsWith('[INFO] Desktop v2 MCP HTTP proxy')) assert.ok(line.startsWith(READY_PREFIX));
    else assert.match(line, /^\[(INFO|WARN)\] (mcp-runtime|upstream [^:]+):/);
  }
}

// Whether a text has no lone surrogate: UTF-8 cannot encode one, so it does not survive the trip.
const isWellFormed = (text) => Buffer.from(text, 'utf8').toString('utf8') === text;

// Decodes an audit line as strictly as the agent reads it: the bytes must be UTF-8 and no string
// (nor key) of the JSON may hold a lone surrogate, which JSON.parse would let through from a
// \uD800 escape.
export function decodeAudit(line) {
  const payload = line.slice(AUDIT_MARKER.length);
  if (!/^[A-Za-z0-9_-]*$/.test(payload)) throw new Error('audit payload is not unpadded base64url');
  const text = new TextDecoder('utf-8', { fatal: true }).decode(Buffer.from(payload, 'base64url'));
  return JSON.parse(text, (key, value) => {
    if (!isWellFormed(key) || (typeof value === 'string' && !isWellFormed(value))) throw new Error(`audit string with a lone surrogate at ${key}`);
    return value;
  });
}

// Builds a RuntimeConfig as the agent does, from a short description of the servers.
export function runtimeConfig({ servers = [], dynamicSearch = false, toolSearch, embeddings = {} } = {}) {
  const runtime = { configs: [], tools: [], toolEmbeddings: {}, dynamicSearch, policies: {} };
  for (const server of servers) {
    const { name, tools = [], policy, extraTools = [] } = server;
    const entry = { name, transportType: server.transportType, sensitiveValues: server.sensitiveValues ?? [] };
    if (server.transportType === 'STDIO') Object.assign(entry, { command: server.command, args: server.args ?? [], env: server.env ?? {} });
    else Object.assign(entry, { url: server.url, authType: server.authType ?? 'NONE', headers: server.headers ?? {} });
    if (tools.length > 0) entry.allowedTools = tools;
    runtime.configs.push(entry);
    for (const tool of [...tools, ...extraTools]) {
      runtime.tools.push({ toolName: `${name}__${tool}`, description: `${tool} of ${name}`, inputSchema: { type: 'object' }, found: true });
    }
    runtime.policies[name] = { request: 'off', response: 'off', toon: false, ...policy };
  }
  for (const [key, vector] of Object.entries(embeddings)) runtime.toolEmbeddings[key] = vector;
  if (toolSearch) runtime.toolSearch = toolSearch;
  return runtime;
}

export function stdioFixtureServer(name, options = {}) {
  return {
    name,
    transportType: 'STDIO',
    command: process.execPath,
    args: [join(FIXTURES, 'stdio_upstream.mjs')],
    ...options,
  };
}

export async function connectHttpClient(url, headers = {}, clientInfo = CLIENT_INFO) {
  const client = new Client(clientInfo, { capabilities: {} });
  await withTimeout(client.connect(new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers } })), WAIT_MS, 'the HTTP client');
  return client;
}

// MCP client transport over the runtime child's own standard streams (stdio mode), written after
// the control line as the agent's relay does.
class ChildStreamsTransport {
  #runtime;
  #buffer = new ReadBuffer();

  constructor(runtime) {
    this.#runtime = runtime;
  }

  async start() {
    this.#runtime.child.stdout.on('data', (chunk) => {
      this.#runtime.stdoutBytes.push(chunk);
      this.#buffer.append(chunk);
      for (let message = this.#buffer.readMessage(); message !== null; message = this.#buffer.readMessage()) this.onmessage?.(message);
    });
    this.#runtime.child.once('exit', () => this.onclose?.());
  }

  async send(message) {
    this.#runtime.child.stdin.write(serializeMessage(message));
  }

  async close() {
    this.#runtime.child.stdin.end();
  }
}

export async function connectStdioClient(runtime) {
  const client = new Client(CLIENT_INFO, { capabilities: {} });
  await withTimeout(client.connect(new ChildStreamsTransport(runtime)), WAIT_MS, 'the stdio client');
  return client;
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

export function textOf(result) {
  return result.content.filter((item) => item.type === 'text').map((item) => item.text).join('\n');
}

export const EVERYTHING = join(SIDECAR_ROOT, 'node_modules/@modelcontextprotocol/server-everything/dist/index.js');

// A process that ended but was not yet reaped (a zombie) counts as gone.
export function processAlive(pid) {
  let stat;
  try {
    stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  } catch {
    return false;
  }
  return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
}

// The processes of a process group.
export function groupMembers(pgid) {
  return readdirSync('/proc')
    .filter((entry) => /^\d+$/.test(entry))
    .filter((pid) => {
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
        return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]) === pgid;
      } catch {
        return false;
      }
    })
    .map(Number);
}

export async function waitUntilGone(pid) {
  await withTimeout(
    (async () => {
      while (processAlive(pid)) await new Promise((resolve) => setTimeout(resolve, 20));
    })(),
    WAIT_MS,
    `process ${pid} to end`,
  );
}

// Starts the runtime in a mode with a configuration and an SDK client connected to it.
export async function startGateway(mode, config) {
  const runtime = new RuntimeProcess({ mode });
  let client;
  if (mode === 'http') {
    const url = await runtime.ready();
    const word = await runtime.configure(1, config);
    if (word !== 'applied') throw new Error(`the configuration was ${word}`);
    client = await connectHttpClient(url);
  } else {
    runtime.sendControl(0, config);
    client = await connectStdioClient(runtime);
    const line = await runtime.ack(0);
    if (!line.endsWith('applied:0')) throw new Error(`the configuration was answered ${line}`);
  }
  return { runtime, client };
}
