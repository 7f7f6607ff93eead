// MCP client transport over a child's standard streams. Unlike the SDK's stdio transport, the
// child gets its own process group (so that ending it also ends whatever it started, such as the
// server behind an npx wrapper), never inherits our standard output or error, and its error
// stream is handed to the caller line by line.

import { spawn } from 'node:child_process';
import { ReadBuffer, serializeMessage } from '@modelcontextprotocol/sdk/shared/stdio.js';
import { LineSplitter } from './control.mjs';

const TERMINATE_GRACE_MS = 2000;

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
  #readBuffer = new ReadBuffer();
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
      const child = spawn(this.#command, this.#args, {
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
      const stderrLines = new LineSplitter();
      child.stderr.on('data', (chunk) =>
        stderrLines.push(chunk, (line) => {
          this.#onStderrLine(line.toString('utf8'));
        }),
      );
      child.stderr.on('end', () => {
        const last = stderrLines.finish();
        if (last !== null) this.#onStderrLine(last.toString('utf8'));
      });
    });
  }

  #receive(chunk) {
    this.#readBuffer.append(chunk);
    for (;;) {
      let message;
      try {
        message = this.#readBuffer.readMessage();
      } catch (error) {
        this.onerror?.(error);
        continue;
      }
      if (message === null) break;
      this.onmessage?.(message);
    }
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
    this.#readBuffer.clear();
    this.onclose?.();
  }
}
