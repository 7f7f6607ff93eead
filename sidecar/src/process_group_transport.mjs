// MCP client transport over a child's standard streams. Unlike the SDK's stdio transport, the
// child gets its own process group (so that ending it also ends whatever it started, such as the
// server behind an npx wrapper), never inherits our standard output or error, and its error
// stream is handed to the caller line by line. Neither stream can make us hold more than one
// bounded line: output without line feeds is cut (error stream) or ends the connection (messages).

import { spawn } from 'node:child_process';
import { accessSync, constants, statSync } from 'node:fs';
import { delimiter, join } from 'node:path';
import { deserializeMessage, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';
import { LineSplitter } from './control.mjs';

const TERMINATE_GRACE_MS = 2000;
// As large as a request body of the HTTP endpoint: results beyond that are no use to a client.
export const MAX_MESSAGE_BYTES = 16 * 1024 * 1024;
// The log writer cuts lines at 8192 characters; this keeps a runaway line from piling up first.
const MAX_STDERR_LINE_BYTES = 8192;

// The child's life is tied to ours whatever ends us, SIGKILL included: setpriv gives a small
// shell a parent-death signal, and on that signal the shell kills its whole process group (the
// server and everything it started). The shell stays the group's leader and passes the
// server's exit status on. When we had already died before the signal was armed, the shell's
// parent is no longer us and it starts nothing.
const SETPRIV_CANDIDATES = ['/usr/bin/setpriv', '/bin/setpriv'];
const PARENT_DEATH_SIGNAL = 'USR1';
const SUPERVISOR_SCRIPT = [
  `[ "$PPID" = "$1" ] || exit 1`,
  'shift',
  `trap 'kill -KILL 0' ${PARENT_DEATH_SIGNAL}`,
  // A background command's input would be /dev/null: hand it ours through another descriptor.
  'exec 3<&0',
  '"$@" <&3 3<&- &',
  'exec 3<&-',
  'wait $!',
].join('\n');
// Without setpriv (not a Debian system) the child is spawned directly, as before.
const SETPRIV = SETPRIV_CANDIDATES.find((path) => isExecutable(path)) ?? null;

function isExecutable(path) {
  try {
    accessSync(path, constants.X_OK);
    return statSync(path).isFile();
  } catch {
    return false;
  }
}

// The command as spawn would find it through PATH, or null. Checked here because behind the
// supervising shell a missing command would only show as an early exit.
function resolveCommand(command, env) {
  if (command.includes('/')) return isExecutable(command) ? command : null;
  for (const folder of (env.PATH ?? '').split(delimiter)) {
    if (folder !== '' && isExecutable(join(folder, command))) return join(folder, command);
  }
  return null;
}

// Process groups of every live child, so that an exiting runtime can end them synchronously.
const liveGroups = new Set();

export function killAllProcessGroups() {
  for (const pid of liveGroups) signalGroup(pid, 'SIGKILL');
  liveGroups.clear();
}

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // The group is already gone.
  }
}

export class ProcessGroupTransport {
  #command;
  #args;
  #env;
  #onStderrLine;
  #child = null;
  #messages = new LineSplitter({ maxLineBytes: MAX_MESSAGE_BYTES });
  #closed = false;

  onmessage;
  onerror;
  onclose;

  constructor({ command, args, env, onStderrLine }) {
    this.#command = command;
    this.#args = args;
    this.#env = env;
    this.#onStderrLine = onStderrLine;
  }

  get pid() {
    return this.#child?.pid;
  }

  start() {
    return new Promise((resolve, reject) => {
      const command = resolveCommand(this.#command, this.#env);
      if (command === null) {
        reject(Object.assign(new Error(`spawn ${this.#command} ENOENT`), { code: 'ENOENT' }));
        return;
      }
      const [file, args] =
        SETPRIV === null
          ? [command, this.#args]
          : [SETPRIV, ['--pdeathsig', `SIG${PARENT_DEATH_SIGNAL}`, '--', '/bin/sh', '-c', SUPERVISOR_SCRIPT, 'nuvari-upstream', String(process.pid), command, ...this.#args]];
      const child = spawn(file, args, {
        env: this.#env,
        stdio: ['pipe', 'pipe', 'pipe'],
        detached: true,
        windowsHide: true,
      });
      this.#child = child;
      child.once('error', (error) => {
        this.#finish();
        reject(error);
      });
      child.once('spawn', () => {
        liveGroups.add(child.pid);
        child.removeAllListeners('error');
        child.on('error', (error) => this.onerror?.(error));
        resolve();
      });
      child.once('close', () => this.#finish());
      child.stdin.on('error', (error) => this.onerror?.(error));
      child.stdout.on('data', (chunk) => this.#receive(chunk));
      const stderrLines = new LineSplitter({ maxLineBytes: MAX_STDERR_LINE_BYTES });
      const onStderrLine = (line, cut) => this.#onStderrLine(`${line.toString('utf8')}${cut ? '…' : ''}`);
      child.stderr.on('data', (chunk) => stderrLines.push(chunk, onStderrLine));
      child.stderr.on('end', () => stderrLines.finish(onStderrLine));
    });
  }

  #receive(chunk) {
    this.#messages.push(chunk, (line, cut) => {
      if (cut) {
        this.onerror?.(new Error(`the upstream sent a message over ${MAX_MESSAGE_BYTES} bytes`));
        this.close();
        return false;
      }
      if (line.length === 0) return true;
      try {
        this.onmessage?.(deserializeMessage(line.toString('utf8')));
      } catch (error) {
        this.onerror?.(error);
      }
      return true;
    });
  }

  send(message) {
    return new Promise((resolve, reject) => {
      const stdin = this.#child?.stdin;
      if (!stdin || this.#closed) {
        reject(new Error('the upstream process is not running'));
        return;
      }
      if (stdin.write(serializeMessage(message))) resolve();
      else stdin.once('drain', resolve);
    });
  }

  // Closes the child's input, then ends its whole process group, forcefully after a grace time.
  async close() {
    const child = this.#child;
    if (!child || this.#closed) return;
    const pid = child.pid;
    const exited = new Promise((resolve) => child.once('close', resolve));
    child.stdin.end();
    signalGroup(pid, 'SIGTERM');
    let timer;
    const graceOver = new Promise((resolve) => {
      timer = setTimeout(resolve, TERMINATE_GRACE_MS);
    });
    await Promise.race([exited, graceOver]);
    clearTimeout(timer);
    signalGroup(pid, 'SIGKILL');
    this.#finish();
  }

  #finish() {
    if (this.#closed) return;
    this.#closed = true;
    const pid = this.#child?.pid;
    if (pid !== undefined) {
      // Whatever the server started dies with it.
      signalGroup(pid, 'SIGKILL');
      liveGroups.delete(pid);
    }
    this.onclose?.();
  }
}
