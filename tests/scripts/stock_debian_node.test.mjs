// The build's tools on a machine whose Node.js is Debian 12's 18.20.4, older than the page's Vite
// and node --test's options need: in a fresh clone of this tree's last commit, with the official
// 18.20.4 first on the PATH (standing in for Debian's nodejs), `make deps` fetches the release the
// tools run on, and the page's build and the test organisation's suite then pass through make's
// PATH. As root, that 18.20.4 is also /usr/bin/node, in a private mount namespace: the dev build's
// MCP runtime runs on it, not on the tools' release, and the update package made from that build
// installs and runs as on the machine. npm's cache spares the downloads, the compiler cache most of
// the compiles; the releases the MCP runtime is tested on come from this tree's build/node/ (the
// sidecar's part fetches them, which is not what is tested here). The tree may be another account's
// (`sudo make test` in the user's clone), whose repository git refuses to read for root unless told
// it is safe: the clone is told so of this tree's alone, in a global configuration of its own.
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const tree = fileURLToPath(new URL('../../', import.meta.url));
const STOCK_VERSION = '18.20.4';

// The tree's dev build's choice of debug information (cmake/debug_info.cmake), as a configure
// argument, so that the clone's compiles are the same and hit the compiler cache; none where the
// tree has no dev build.
function treeDebugInfo() {
  const cache = join(tree, 'build/dev/CMakeCache.txt');
  const choice = existsSync(cache) && readFileSync(cache, 'utf8').match(/^NUVARI_DEBUG_INFO:BOOL=(\w+)$/m);
  return choice ? ` -DNUVARI_DEBUG_INFO=${choice[1]}` : '';
}

function testedNode(version) {
  return execFileSync('bash', ['-c', '. scripts/lib/node_binaries.sh && node_binary "$1"', 'bash', version], { cwd: tree, encoding: 'utf8' }).trim();
}

describe('make on a machine with Debian 12\'s Node.js', () => {
  let scratch;
  let clone;
  let stockPath;
  let stockNode;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-stock-node-'));
    clone = join(scratch, 'clone');
    const gitDir = execFileSync('git', ['-c', 'safe.directory=*', '-C', tree, 'rev-parse', '--absolute-git-dir'], { encoding: 'utf8' }).trim();
    const gitConfig = join(scratch, 'gitconfig');
    writeFileSync(gitConfig, `[safe]\n\tdirectory = ${gitDir}\n`);
    // From the very path named safe: git compares the two as they are written.
    execFileSync('git', ['clone', '--quiet', gitDir, clone], { env: { ...process.env, GIT_CONFIG_GLOBAL: gitConfig } });
    mkdirSync(join(scratch, 'stock'));
    stockNode = testedNode(STOCK_VERSION);
    symlinkSync(stockNode, join(scratch, 'stock/node'));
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

  test('the dev build\'s runtime, and the update package made from it, on /usr/bin/node', {
    skip: process.getuid() !== 0 && 'needs root: a mount namespace whose /usr/bin/node is the stock Node.js',
    timeout: 30 * 60_000,
  }, () => {
    // Only what the update package holds and its test runs: a fraction of the dev build's disk.
    const check = [
      'stock-node-build: deps',
      `\tcmake --preset dev${treeDebugInfo()}`,
      '\tcmake --build --preset dev --target update_package_tests nuvari_copilot_settings_helper',
      '\tbuild/dev/bin/nuvari-node --version',
      "\tctest --preset dev --output-on-failure -R '^UpdatePackageTest\\.TheUpdateServiceInstallsThePackageMadeFromThisBuild$$'",
    ].join('\n');
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const run = spawnSync('unshare', ['--mount', '--propagation', 'private', 'bash', '-c',
      'mount --bind "$1" /usr/bin/node && exec make --no-print-directory -C "$2" --eval="$3" stock-node-build',
      'bash', stockNode, clone, check], { encoding: 'utf8', env: { ...env, PATH: stockPath }, maxBuffer: 256 << 20 });
    const output = `${run.stdout}\n${run.stderr}`;
    assert.equal(run.status, 0, output.slice(-6000));
    assert.match(run.stdout, new RegExp(`^v${STOCK_VERSION.replaceAll('.', '\\.')}$`, 'm'), 'the build\'s runtime runs on the machine\'s Node.js');
    assert.match(run.stdout, /100% tests passed, 0 tests failed out of 1/);
  });
});
