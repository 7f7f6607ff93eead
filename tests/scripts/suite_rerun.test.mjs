// `bash scripts/suites/NAME.sh` run on its own, outside make, on a machine whose Node.js is older
// than the tools need (Debian 12's 18.20.4 first on the PATH): the suite runs its tools on the
// Node.js that `make deps` placed in build/node/tools/bin, as `make test` does. Each case runs the
// project's scripts, copied into a folder of its own, on one passing test of the suite's runner.
import { execFileSync, spawnSync } from 'node:child_process';
import { cpSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const STOCK_VERSION = '18.20.4';
// Where each suite finds its test files.
const SUITES = { demo: 'tests/demo', testbed: 'testbed/test' };

describe('a suite run again on its own, with Node.js 18 first on the PATH', () => {
  let folder;
  let stockPath;
  before(() => {
    folder = mkdtempSync(join(tmpdir(), 'nuvari-suite-rerun-'));
    cpSync(join(repo, 'scripts'), join(folder, 'scripts'), { recursive: true });
    // This runner's Node.js stands in for the tools' release.
    mkdirSync(join(folder, 'build/node/tools/bin'), { recursive: true });
    symlinkSync(process.execPath, join(folder, 'build/node/tools/bin/node'));
    const stock = execFileSync('bash', ['-c', '. scripts/lib/node_binaries.sh && node_binary "$1"', 'bash', STOCK_VERSION], { cwd: repo, encoding: 'utf8' }).trim();
    mkdirSync(join(folder, 'stock'));
    symlinkSync(stock, join(folder, 'stock/node'));
    stockPath = `${join(folder, 'stock')}:${process.env.PATH}`;
    for (const tests of Object.values(SUITES)) {
      mkdirSync(join(folder, tests), { recursive: true });
      writeFileSync(join(folder, tests, 'fixture.test.mjs'), "import { test } from 'node:test';\ntest('runs', () => {});\n");
    }
  });
  after(() => rmSync(folder, { recursive: true, force: true }));

  test('the stand-ins: Node.js 18 first on the PATH, a newer one for the tools', () => {
    assert.equal(execFileSync('node', ['--version'], { encoding: 'utf8', env: { ...process.env, PATH: stockPath } }).trim(), `v${STOCK_VERSION}`);
    assert.ok(Number(process.versions.node.split('.')[0]) >= 20, `this runner's Node.js ${process.version}`);
  });

  for (const name of Object.keys(SUITES)) {
    test(`the ${name} suite`, () => {
      // Without this runner's NODE_TEST_CONTEXT, which would make the suite's runner skip its files.
      const { NODE_TEST_CONTEXT, ...env } = process.env;
      const run = spawnSync('bash', [`scripts/suites/${name}.sh`], { cwd: folder, encoding: 'utf8', env: { ...env, PATH: stockPath } });
      assert.equal(run.status, 0, run.stdout + run.stderr);
      assert.equal(run.stdout.trimEnd().split('\n').at(-1), '1 passed, 0 failed, 0 skipped');
    });
  }
});
