// Every process the demo starts, each in a process group of its own, and their stop: first the
// stop hooks (the agent is asked to exit, so that it stops its runtime child itself), then SIGTERM
// to each group still running, SIGKILL after a grace period, and last SIGKILL to any process left
// that carries this run's NUVARI_DEMO_RUN mark in its environment (a child that made a group of
// its own and outlived its parent).
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { setTimeout as sleep } from 'node:timers/promises';

const GRACE_MS = 5000;

class Child {
  constructor(name, child) {
    this.name = name;
    this.child = child;
    this.pid = child.pid;
    this.stderr = '';
    this.exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve(signal ? 128 : code)));
  }

  get running() {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  // The first line the child writes on its file descriptor `fd`.
  firstLine(fd = 1) {
    return new Promise((resolve, reject) => {
      const lines = createInterface({ input: this.child.stdio[fd] });
      lines.once('line', (line) => {
        lines.close();
        resolve(line);
      });
      this.exited.then((code) => reject(new Error(`${this.name} ended (${code}) before it was ready`)));
    });
  }

  keepStderr() {
    this.child.stderr.on('data', (chunk) => {
      this.stderr = (this.stderr + chunk).slice(-20000);
    });
  }

  onExit(callback) {
    this.exited.then(callback);
  }
}

export class ProcessGroup {
  #runId;
  #children = [];
  #stopHooks = [];

  constructor(runId) {
    this.#runId = runId;
  }

  spawn(name, command, args, options = {}) {
    const env = { ...(options.env ?? process.env), NUVARI_DEMO_RUN: this.#runId };
    const child = new Child(name, spawn(command, args, { ...options, env, detached: true }));
    child.child.once('error', (error) => process.stderr.write(`cannot start ${name}: ${error.message}\n`));
    this.#children.push(child);
    return child;
  }

  onStop(hook) {
    this.#stopHooks.push(hook);
  }

  stderrOf(name) {
    return this.#children.find((child) => child.name === name)?.stderr ?? '';
  }

  async stopAll() {
    for (const hook of this.#stopHooks.splice(0)) {
      await Promise.race([hook().catch(() => {}), sleep(GRACE_MS)]);
    }
    for (const child of [...this.#children].reverse()) {
      if (child.running) {
        await Promise.race([child.exited, sleep(child.name === 'agent' ? GRACE_MS * 2 : 0)]);
      }
      if (!child.running) continue;
      signalGroup(child.pid, 'SIGTERM');
      await Promise.race([child.exited, sleep(GRACE_MS)]);
      if (child.running) signalGroup(child.pid, 'SIGKILL');
      await child.exited;
    }
    for (const pid of markedProcesses(this.#runId)) {
      process.stdout.write(`    process ${pid} outlived its parent; ending it\n`);
      try {
        process.kill(pid, 'SIGKILL');
      } catch {
        // Already gone.
      }
    }
  }
}

function signalGroup(pid, signal) {
  try {
    process.kill(-pid, signal);
  } catch {
    // The group is gone already.
  }
}

// The processes of this user that carry the run's mark (other users' environments are unreadable).
export function markedProcesses(runId) {
  const mark = `NUVARI_DEMO_RUN=${runId}`;
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry) || Number(entry) === process.pid) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(mark)) found.push(Number(entry));
    } catch {
      // Ended meanwhile, or not ours.
    }
  }
  return found;
}
