// The agent's control socket (hooks builds; JSON lines, one answer per request id): the demo
// calls the panel's commands through it as the page would, clicks the tray icon and takes the
// panel's picture. Each request has a time limit: the agent answers some from its page (pageElements,
// screenshot), which may hang.
import { createConnection } from 'node:net';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { waitFor } from './util.mjs';

// How long a request may wait for its answer unless it says otherwise: the agent answers the
// others from its main loop at once.
const requestTimeoutMs = 30_000;

// The answer on `line`: an object with its request's id, or undefined.
function parseAnswer(line) {
  try {
    const answer = JSON.parse(line);
    return answer !== null && typeof answer === 'object' && 'id' in answer ? answer : undefined;
  } catch {
    return undefined;
  }
}

// `text` quoted, its first 200 characters.
const quoted = (text) => JSON.stringify(text.length > 200 ? `${text.slice(0, 200)}…` : text);

export class ControlClient {
  #socket;
  #pending = new Map();
  #nextId = 1;

  constructor(socket) {
    this.#socket = socket;
    // A failed socket ends like a closed one: every waiting request gets its error. The reader
    // of its lines passes the socket's error on as its own, which is the same failure.
    socket.on('error', () => socket.destroy());
    // A line that is no answer (not JSON, half a line at the socket's end) belongs to no request
    // that can be told: every waiting one fails with what came.
    createInterface({ input: socket }).on('line', (line) => {
      const answer = parseAnswer(line);
      if (!answer) return this.#failPending(`the agent sent ${quoted(line)} instead of an answer`);
      this.#pending.get(answer.id)?.(answer);
      this.#pending.delete(answer.id);
    }).on('error', () => {});
    socket.on('close', () => this.#failPending('the agent closed its control socket'));
  }

  #failPending(error) {
    for (const resolve of this.#pending.values()) resolve({ ok: false, error });
    this.#pending.clear();
  }

  // Connects once `agent` (a running child) has opened the socket at `path`.
  static async connect(path, agent, timeoutMs) {
    await waitFor(() => {
      if (!agent.running) throw new Error(`the agent ended at start:\n${agent.stderr.slice(-2000)}`);
      return existsSync(path);
    }, timeoutMs, 'the agent to start');
    const socket = await new Promise((resolve, reject) => {
      const connection = createConnection(path, () => resolve(connection));
      connection.once('error', reject);
    });
    return new ControlClient(socket);
  }

  // The operation's value; a refused operation, or one not answered within `timeoutMs`, throws its
  // error (an answer that comes later is dropped).
  async request(message, { timeoutMs = requestTimeoutMs } = {}) {
    if (!this.#socket.writable) throw new Error(`${message.op}: the agent's control socket is closed`);
    const id = this.#nextId++;
    let timer;
    const answer = await new Promise((resolve) => {
      this.#pending.set(id, resolve);
      timer = setTimeout(() => {
        this.#pending.delete(id);
        resolve({ ok: false, late: true });
      }, timeoutMs);
      this.#socket.write(`${JSON.stringify({ ...message, id })}\n`);
    }).finally(() => clearTimeout(timer));
    if (answer.late) throw new Error(`${message.op}: the agent did not answer within ${Math.round(timeoutMs / 100) / 10} s`);
    if (!answer.ok) throw new Error(`${message.op} ${message.cmd ?? ''}: ${answer.error}`);
    return answer.value;
  }

  invoke(command, args = {}) {
    return this.request({ op: 'invoke', cmd: command, args });
  }

  events() {
    return this.request({ op: 'events' });
  }

  async exit() {
    await this.request({ op: 'exit', code: 0 }).catch(() => {});
    this.#socket.end();
  }
}
