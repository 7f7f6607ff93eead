// `sudo make test` in another account's clone: whatever the outcome (here the suites fail), the run
// ends by giving every file root made in the clone back to the clone's owner, so that the owner's
// own `make` can write there again; a link is given itself, never the file it names, and another
// account's file stays that account's. The clone holds the real Makefile and
// scripts/give-back-to-owner.sh; its dependency step, CMake and suites are stand-ins that make files
// as the real ones do.
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, lstatSync, mkdirSync, mkdtempSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const OWNER = 65534;
const OTHER = 65533;

describe('a root run of make test in another account\'s clone', { skip: process.getuid() !== 0 && 'needs root: makes files of several accounts' }, () => {
  let scratch;
  let clone;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-give-back-'));
    clone = join(scratch, 'clone');
    mkdirSync(join(clone, 'scripts'), { recursive: true });
    mkdirSync(join(scratch, 'bin'));
    copyFileSync(join(repo, 'Makefile'), join(clone, 'Makefile'));
    copyFileSync(join(repo, 'scripts/give-back-to-owner.sh'), join(clone, 'scripts/give-back-to-owner.sh'));
    const outside = join(scratch, 'root-file-outside');
    writeFileSync(outside, '');
    writeFileSync(join(clone, 'scripts/install-deps.sh'), 'mkdir -p page/node_modules/vite && touch page/node_modules/vite/index.js\n');
    writeFileSync(join(scratch, 'bin/cmake'), `#!/bin/sh\nmkdir -p build/dev/bin && touch build/dev/bin/agent && ln -sfn ${outside} build/dev/bin/nuvari-node\n`);
    chmodSync(join(scratch, 'bin/cmake'), 0o755);
    writeFileSync(join(clone, 'scripts/run-suites.sh'), 'mkdir -p build/suite-logs && touch build/suite-logs/cpp.log\nexit 3\n');
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, clone]);
    writeFileSync(join(clone, 'others'), '');
    spawnSync('chown', [`${OTHER}:${OTHER}`, join(clone, 'others')]);
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  test('gives root\'s files back when it ends, and fails as the suites did', () => {
    const { MAKEFLAGS, MAKELEVEL, ...env } = process.env;
    const run = spawnSync('make', ['--no-print-directory', '-C', clone, 'test'], { encoding: 'utf8', env: { ...env, PATH: `${join(scratch, 'bin')}:${process.env.PATH}` } });
    assert.notEqual(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stderr, /Error 3/);
    for (const path of ['page/node_modules/vite/index.js', 'build', 'build/dev/bin/agent', 'build/dev/bin/nuvari-node', 'build/suite-logs/cpp.log']) {
      const info = lstatSync(join(clone, path));
      assert.deepEqual([info.uid, info.gid], [OWNER, OWNER], path);
    }
    assert.equal(statSync(join(scratch, 'root-file-outside')).uid, 0, 'the file the link names');
    assert.equal(statSync(join(clone, 'others')).uid, OTHER);
  });
});
