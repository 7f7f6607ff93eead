// A root run in another account's clone (`sudo make test`) ends with
// scripts/give-back-to-owner.sh: every file root made in the clone is the clone owner's again, so
// that the owner's own `make` can write there; a link is given itself, never the file it names, and
// another account's file stays that account's.
import { spawnSync } from 'node:child_process';
import { chownSync, copyFileSync, lstatSync, mkdirSync, mkdtempSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const script = fileURLToPath(new URL('../../scripts/give-back-to-owner.sh', import.meta.url));
const OWNER = 65534;
const OTHER = 65533;

describe('giving a root run\'s files back', { skip: process.getuid() !== 0 && 'needs root: makes files of several accounts' }, () => {
  let scratch;
  let clone;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-give-back-'));
    clone = join(scratch, 'clone');
    mkdirSync(join(clone, 'scripts'), { recursive: true });
    copyFileSync(script, join(clone, 'scripts/give-back-to-owner.sh'));
    chownSync(clone, OWNER, OWNER);
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  test('root\'s files in the clone become its owner\'s, and nothing else changes hands', () => {
    // As a root run leaves them: a build folder, installed packages, a link out of the clone.
    mkdirSync(join(clone, 'build/dev/bin'), { recursive: true });
    writeFileSync(join(clone, 'build/dev/bin/agent'), '');
    mkdirSync(join(clone, 'page/node_modules/vite'), { recursive: true });
    writeFileSync(join(clone, 'page/node_modules/vite/index.js'), '');
    const outside = join(scratch, 'root-file-outside');
    writeFileSync(outside, '');
    symlinkSync(outside, join(clone, 'build/dev/bin/nuvari-node'));
    writeFileSync(join(clone, 'build/others'), '');
    chownSync(join(clone, 'build/others'), OTHER, OTHER);

    const run = spawnSync('bash', [join(clone, 'scripts/give-back-to-owner.sh')], { encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    for (const path of ['build', 'build/dev/bin', 'build/dev/bin/agent', 'build/dev/bin/nuvari-node', 'page/node_modules/vite/index.js', 'scripts/give-back-to-owner.sh']) {
      const info = lstatSync(join(clone, path));
      assert.deepEqual([info.uid, info.gid], [OWNER, OWNER], path);
    }
    assert.equal(statSync(outside).uid, 0, 'the file the link names');
    assert.equal(statSync(join(clone, 'build/others')).uid, OTHER);
  });
});
