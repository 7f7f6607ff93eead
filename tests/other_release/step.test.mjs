// A step of the build in the other release's root (step.mjs): its limit counts the time it runs at
// full width alone, from its start where it begins so, from its run again where it begins beside
// other work and is cut off, from the end of that work where it runs held back beside it. The steps
// are stand-ins that run or end as told; every bound below is one that a slower machine only widens.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { runStep } from './step.mjs';

const LIMIT_MS = 3000;
const KILLED = `killed after ${LIMIT_MS / 60_000} min`;
// What a stand-in's run at a width does: ends at once, ends after twice the limit, or runs until it
// is killed.
const RUNS = {
  ends: 'echo ended; exit 0',
  'ends after twice the limit': `sleep ${(2 * LIMIT_MS) / 1000}; echo ended; exit 0`,
  runs: 'exec sleep 600',
};
// A stand-in whose run at each width (half, full) does as RUNS says.
const standIn = (half, full) => {
  const widths = [];
  const commandAt = (halfWidth) => {
    widths.push(halfWidth ? 'half' : 'full');
    return ['sh', '-c', RUNS[halfWidth ? half : full]];
  };
  return { widths, commandAt };
};

describe('a step\'s time limit', { concurrency: true }, () => {
  // `othersMs`: how long the other work runs beside the step, which it shares the CPUs with (`as`
  // sharesWith: cut off at its end) or is held back by (heldWhile: never cut off).
  const rows = [
    { what: 'a step begun at full width is killed at its limit from its start', othersMs: 0, half: 'runs', full: 'runs',
      widths: ['full'], status: KILLED, cut: false },
    { what: 'a step begun beside other work runs past the limit until it is cut, and its run again has a limit of its own',
      othersMs: 2 * LIMIT_MS, as: 'sharesWith', half: 'runs', full: 'ends', widths: ['half', 'full'], status: 0, cut: true },
    { what: 'a step cut and run again is killed at its limit from its run again', othersMs: 2 * LIMIT_MS, as: 'sharesWith', half: 'runs', full: 'runs',
      widths: ['half', 'full'], status: KILLED, cut: true },
    { what: 'a step that ends beside other work runs once', othersMs: 60_000, as: 'sharesWith', half: 'ends', full: 'runs', widths: ['half'], status: 0, cut: false },
    { what: 'a step held back beside other work runs past the limit, uncut, and is killed at its limit from that work\'s end',
      othersMs: 2 * LIMIT_MS, as: 'heldWhile', half: 'ends', full: 'runs', widths: ['full'], status: KILLED, cut: false },
    { what: 'a step held back for longer than its limit ends by itself, run once', othersMs: 60_000, as: 'heldWhile',
      half: 'ends', full: 'ends after twice the limit', widths: ['full'], status: 0, cut: false },
  ];
  for (const row of rows) {
    test(row.what, async () => {
      const { widths, commandAt } = standIn(row.half, row.full);
      const started = performance.now();
      // Where the step was first told that the other work had ended.
      let othersEndedAt;
      const others = () => {
        const running = performance.now() - started < row.othersMs;
        if (!running) othersEndedAt ??= performance.now();
        return running;
      };
      const { status, tail, cut } = await runStep(commandAt, { limitMs: LIMIT_MS, ...(row.as && { [row.as]: others }) });
      const ended = performance.now();
      assert.deepEqual({ status, cut, widths }, { status: row.status, cut: row.cut, widths: row.widths }, tail);
      if (row.status === 0) assert.equal(tail, 'ended\n');
      if (row.status !== KILLED) return;
      // Killed no sooner than a whole limit after the other work had ended, however late the step
      // saw it end.
      assert.ok(ended - started >= row.othersMs + LIMIT_MS, `killed ${ended - started} ms after its start`);
      const fullFor = ended - (othersEndedAt ?? started);
      assert.ok(fullFor >= LIMIT_MS, `killed ${fullFor} ms after the other work had ended`);
    });
  }
});
