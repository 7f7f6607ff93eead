// A step of the build in the other release's root: a command that may run beside other work with
// half the compiles at once, cut off once that work has ended and run again with a compile on every
// CPU, taking up where it was cut off; or one that runs beside other work held back (at idle
// priority) and is never cut off, as apt must not be. Its time limit counts the time it runs at full
// width alone: a step begun beside other work has none until it is cut off, and its limit starts
// when it runs again; a step held back has none until that work has ended, and its limit starts
// then; a step begun at full width has it from its start.
import { spawn } from 'node:child_process';

// Runs `[program, ...args]` once and answers its status and the end of its output, once it has
// ended by itself, or been killed `limitMs` (Infinity: never) after its start, or after heldWhile()
// was first false, or where cutWhen() came true (both checked each second), with `killed` saying
// which: 'limit' or 'cut'.
function runOnce([program, ...args], { limitMs, cutWhen, heldWhile }) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let tail = '';
    let killed;
    for (const output of [child.stdout, child.stderr]) {
      output.setEncoding('utf8').on('data', (text) => {
        tail = (tail + text).slice(-8000);
      });
    }
    // A step that has ended by itself, its output not yet closed, keeps its own end.
    const kill = (why) => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      killed ??= why;
      child.kill('SIGKILL');
    };
    let limit;
    const startLimit = () => {
      limit = Number.isFinite(limitMs) ? setTimeout(() => kill('limit'), limitMs) : null;
    };
    if (!heldWhile?.()) startLimit();
    const watch = (cutWhen || limit === undefined) && setInterval(() => {
      if (cutWhen?.()) kill('cut');
      if (limit === undefined && !heldWhile()) startLimit();
    }, 1000);
    const end = (status) => {
      clearTimeout(limit);
      clearInterval(watch);
      resolve({ status, killed, tail });
    };
    child.once('error', (error) => end(error.message));
    child.once('close', (code, signal) => end(code ?? signal));
  });
}

// Runs the step whose command is commandAt(halfWidth): at half width where sharesWith() is true as
// it begins, cut off once that is false and run again at full width; else at full width from the
// start, its limit counted from where heldWhile() is first false. Answers its status, or `killed
// after N min` where its limit ended it, the end of its output, and whether it was cut off.
export async function runStep(commandAt, { limitMs, sharesWith, heldWhile }) {
  if (!sharesWith?.()) {
    const { status, killed, tail } = await runOnce(commandAt(false), { limitMs, heldWhile });
    return { status: killed === 'limit' ? limitEnded(limitMs) : status, tail, cut: false };
  }
  const first = await runOnce(commandAt(true), { limitMs: Infinity, cutWhen: () => !sharesWith() });
  if (first.killed !== 'cut') return { status: first.status, tail: first.tail, cut: false };
  const { status, killed, tail } = await runOnce(commandAt(false), { limitMs });
  return { status: killed === 'limit' ? limitEnded(limitMs) : status, tail, cut: true };
}

const limitEnded = (limitMs) => `killed after ${limitMs / 60_000} min`;
