// The build's tools on a machine whose Node.js is Debian 12's 18.20.4, older than the page's Vite
// and node --test's options need: in a fresh clone of this tree's last commit, with the official
// 18.20.4 first on the PATH (standing in for Debian's nodejs), `make deps` fetches the release the
// tools run on, and the page's build and the test organisation's suite then pass through make's
// PATH. npm's cache spares the downloads; the releases the MCP runtime is tested on come from this
// tree's build/node/ (the sidecar's part fetches them, which is not what is tested here).
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const tree = fileURLToPath(new URL('../../', import.meta.url));
const STOCK_VERSION = '18.20.4';

function testedNode(version) {
  return execFileSync('bash', ['-c', '. scripts/lib/node_binaries.sh && node_binary "$1"', 'bash', version], { cwd: tree, encoding: 'utf8' }).trim();
}

describe('make on a machine with Debian 12\'s Node.js', () => {
  let scratch;
  let clone;
  let stockPath;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-stock-node-'));
    clone = join(scratch, 'clone');
    execFileSync('git', ['clone', '--quiet', tree, clone]);
    mkdirSync(join(scratch, 'stock'));
    symlinkSync(testedNode(STOCK_VERSION), join(scratch, 'stock/node'));
    stockPath = `${join(scratch, 'stock')}:${process.env.PATH}`;
    mkdirSync(join(clone, 'build/node'), { recursive: true });
    for (const version of ['18.19.1', STOCK_VERSION]) {
      symlinkSync(join(testedNode(version), '../..'), join(clone, 'build/node', version));
    }
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  test('the stand-in is the stock Node.js', () => {
    assert.equal(execFileSync('node', ['--version'], { encoding: 'utf8', env: { ...process.env, PATH: stockPath } }).trim(), `v${STOCK_VERSION}`);
  });

  test('make deps, the page build and the test organisation\'s suite', { timeout: 15 * 60_000 }, () => {
    // A target of this run's own, so that every step has exactly the PATH the Makefile gives.
    const check = [
      'stock-node-check: deps',
      '\tnode --version',
      '\tcd page && npm run build -- --outDir ../build/page-check --emptyOutDir --bypass-lock',
      '\tbash scripts/suites/testbed.sh',
    ].join('\n');
    // Without this runner's NODE_TEST_CONTEXT, which would make the suite's runner skip its files.
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const run = spawnSync('make', ['--no-print-directory', '-C', clone, `--eval=${check}`, 'stock-node-check'], {
      encoding: 'utf8',
      env: { ...env, PATH: stockPath },
      maxBuffer: 256 << 20,
    });
    const output = `${run.stdout}\n${run.stderr}`;
    assert.equal(run.status, 0, output.slice(-6000));
    assert.match(run.stdout, /^v22\./m, 'the steps run on the tools\' Node.js');
    assert.ok(existsSync(join(clone, 'build/page-check/index.html')), 'the page was built');
    assert.match(run.stdout.trim().split('\n').at(-1), /^[1-9]\d* passed, 0 failed/);
  });
});
