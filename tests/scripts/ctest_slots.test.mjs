// ctest's job slots, as the dev build registers its tests (cmake/nuvari.cmake) and the suites run
// them with two slots per CPU (scripts/lib/ctest_jobs.sh): a unit test takes one slot, every other
// test two, so that no more of those, each of which starts processes of its own (an agent, an X
// server, a browser), run at once than there are CPUs. And no two tests share a name: ctest gives
// what is set for a name (its label, its slots, its working folder) to every test of that name.
// Read from the tree's dev build, which `make test` has made before the suites run.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const tree = fileURLToPath(new URL('../../', import.meta.url));

describe('the dev build\'s tests and ctest\'s job slots', () => {
  let tests;
  before(() => {
    assert.ok(existsSync(join(tree, 'build/dev/CTestTestfile.cmake')), 'the tree has no dev build: `make build` makes it');
    const list = JSON.parse(execFileSync('ctest', ['--preset', 'dev', '--show-only=json-v1'], { cwd: tree, encoding: 'utf8', maxBuffer: 64 << 20 }));
    tests = list.tests.map(({ name, properties = [] }) => {
      const property = (wanted) => properties.find(({ name: named }) => named === wanted)?.value;
      return { name, unit: (property('LABELS') ?? []).includes('unit'), slots: property('PROCESSORS') ?? 1 };
    });
  });

  test('no two tests share a name', () => {
    const seen = new Set();
    const shared = tests.map(({ name }) => name).filter((name) => seen.has(name) || !seen.add(name));
    assert.deepEqual(shared, []);
  });

  test('a unit test takes one slot, every other test two', () => {
    const wrong = tests.filter(({ unit, slots }) => slots !== (unit ? 1 : 2)).map(({ name, unit, slots }) => `${name} (${unit ? 'unit' : 'not unit'}, ${slots})`);
    assert.deepEqual(wrong, []);
    // Both kinds are there: the rule is not checked on one kind alone.
    assert.ok(tests.filter(({ unit }) => unit).length >= 100, `${tests.length} tests`);
    assert.ok(tests.filter(({ unit }) => !unit).length >= 100, `${tests.length} tests`);
  });
});
