// A step of the build in the other release's root (step.mjs): its limit counts the time it runs at
// full width alone, from its start where it begins so, from its run again where it begins beside
// other work and is cut off. The steps are stand-ins that run or end at once as told; every bound
// below is one that a slower machine only widens.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { runStep } from './step.mjs';

const LIMIT_MS = 3000;
const KILLED = `killed after ${LIMIT_MS / 60_000} min`;
// A stand-in whose run at each width (half, full) either ends at once or runs until it is killed.
const standIn = (half, full) => {
  const widths = [];
  const commandAt = (halfWidth) => {
    widths.push(halfWidth ? 'half' : 'full');
    return ['sh', '-c', (halfWidth ? half : full) === 'ends' ? 'echo ended; exit 0' : 'exec sleep 600'];
  };
  return { widths, commandAt };
};

describe('a step\'s time limit', { concurrency: true }, () => {
  const rows = [
    { what: 'a step begun at full width is killed at its limit from its start', sharedMs: 0, half: 'runs', full: 'runs',
      widths: ['full'], status: KILLED, cut: false, fullAtLeastMs: LIMIT_MS },
    { what: 'a step begun beside other work runs past the limit until it is cut, and its run again has a limit of its own',
      sharedMs: 2 * LIMIT_MS, half: 'runs', full: 'ends', widths: ['half', 'full'], status: 0, cut: true, halfAtLeastMs: 2 * LIMIT_MS },
    { what: 'a step cut and run again is killed at its limit from its run again', sharedMs: 2 * LIMIT_MS, half: 'runs', full: 'runs',
      widths: ['half', 'full'], status: KILLED, cut: true, halfAtLeastMs: 2 * LIMIT_MS, fullAtLeastMs: LIMIT_MS },
    { what: 'a step that ends beside other work runs once', sharedMs: 60_000, half: 'ends', full: 'runs', widths: ['half'], status: 0, cut: false },
  ];
  for (const row of rows) {
    test(row.what, async () => {
      const { widths, commandAt } = standIn(row.half, row.full);
      const started = performance.now();
      let cutAt;
      const sharesWith = row.sharedMs > 0 && (() => {
        const sharing = performance.now() - started < row.sharedMs;
        if (!sharing) cutAt ??= performance.now();
        return sharing;
      });
      const { status, tail, cut } = await runStep(commandAt, { limitMs: LIMIT_MS, sharesWith: sharesWith || undefined });
      const ended = performance.now();
      assert.deepEqual({ status, cut, widths }, { status: row.status, cut: row.cut, widths: row.widths }, tail);
      if (row.status === 0) assert.equal(tail, 'ended\n');
      if (row.halfAtLeastMs) assert.ok(cutAt - started >= row.halfAtLeastMs, `cut after ${cutAt - started} ms`);
      if (row.fullAtLeastMs) {
        const fullFor = ended - (cutAt ?? started);
        assert.ok(fullFor >= row.fullAtLeastMs, `killed ${fullFor} ms after its run at full width began`);
      }
    });
  }
});
