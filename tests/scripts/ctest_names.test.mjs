// No two of the dev build's ctest tests share a name: ctest gives what is set for a name (a label,
// a working folder, a fixture, a time-out) to every test of that name, so a GoogleTest case named as
// one in another executable would take on that one's settings (a black-box case labelled `unit` and
// run from the unit tests' folder). Read from the tree's dev build, which `make test` has made before
// the suites run. ctest writes its log of a run below the folder it lists (Testing/Temporary/), even
// for a list: the list is read from a copy of the build's CTestTestfile.cmake files, so that the
// cpp suite's log stays, and a tree of another account's is never written.
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const build = fileURLToPath(new URL('../../build/dev/', import.meta.url));

test('no two of the dev build\'s tests share a name', (t) => {
  assert.ok(existsSync(join(build, 'CTestTestfile.cmake')), `no tests are registered in ${build}: \`make build\` makes the dev build`);
  const copy = mkdtempSync(join(tmpdir(), 'nuvari-ctest-names-'));
  t.after(() => rmSync(copy, { recursive: true, force: true }));
  // The files name the discovered tests' own files by their absolute paths, and their folders by
  // relative ones: the copy keeps the folders.
  for (const file of readdirSync(build, { recursive: true }).filter((path) => path.endsWith('CTestTestfile.cmake'))) {
    cpSync(join(build, file), join(copy, file));
  }
  const list = JSON.parse(execFileSync('ctest', ['--test-dir', copy, '--show-only=json-v1'], { encoding: 'utf8', maxBuffer: 64 << 20 }));
  const names = list.tests.map(({ name }) => name);
  assert.ok(names.length >= 1000, `${names.length} tests listed`);
  const seen = new Set();
  assert.deepEqual(names.filter((name) => seen.has(name) || !seen.add(name)), []);
});
