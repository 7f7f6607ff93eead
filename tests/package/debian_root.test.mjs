// The cached Debian root's name follows what makes the root, and mmdebstrap's mounts stay in a mount
// namespace of its own (tests/package/debian_root.mjs).
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { execFileSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEBIAN_ROOT, makeRootTarball, mmdebstrapArgs, rootTarballName } from './debian_root.mjs';

test('the same recipe keeps its root', () => {
  assert.match(rootTarballName(DEBIAN_ROOT), /^root-[0-9a-f]{16}\.tar$/);
  assert.equal(rootTarballName(DEBIAN_ROOT), rootTarballName({ ...DEBIAN_ROOT, sources: [...DEBIAN_ROOT.sources] }));
});

test('a change of options, sources, packages or suite makes another root', () => {
  const changes = {
    options: { ...DEBIAN_ROOT, options: [...DEBIAN_ROOT.options, '--variant=minbase'] },
    sources: { ...DEBIAN_ROOT, sources: DEBIAN_ROOT.sources.slice(1) },
    packages: { ...DEBIAN_ROOT, include: ['ca-certificates'] },
    suite: { ...DEBIAN_ROOT, suite: 'trixie' },
  };
  const names = new Set([rootTarballName(DEBIAN_ROOT)]);
  for (const [what, recipe] of Object.entries(changes)) {
    const name = rootTarballName(recipe);
    assert.ok(!names.has(name), `a change of ${what} names another root`);
    names.add(name);
  }
});

test('mmdebstrap is asked for exactly the recipe', () => {
  assert.deepEqual(mmdebstrapArgs({ ...DEBIAN_ROOT, include: ['a', 'b'] }, '/out.tar'), [
    '--quiet', '--variant=apt', '--skip=cleanup/apt/lists', '--include=a,b', '--format=tar', 'bookworm', '/out.tar', ...DEBIAN_ROOT.sources,
  ]);
});

// mmdebstrap's stand-in: mounts a file system in the root it makes, as mmdebstrap mounts /proc and
// the rest there, says so and waits to be let go, then writes the tarball (its last argument).
const STAND_IN = `#!/bin/sh
set -e
for output; do :; done
mount -t tmpfs stand-in "$STAND_IN_FOLDER/root"
: > "$STAND_IN_FOLDER/mounted"
while [ ! -e "$STAND_IN_FOLDER/go" ]; do sleep 0.02; done
echo tarball > "$output"
`;

// The mount points of this process's mount namespace, the machine's own, at or below `folder`.
const mountsBelow = (folder) => readFileSync('/proc/self/mountinfo', 'utf8').split('\n')
  .map((line) => line.split(' ')[4]).filter((point) => point === folder || point?.startsWith(`${folder}/`));

test('mmdebstrap mounts in a namespace of its own, which no other process sees, and the tarball is written where asked', {
  skip: process.getuid() !== 0 && 'needs root: mounts',
}, async () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-mmdebstrap-'));
  mkdirSync(join(folder, 'bin'));
  mkdirSync(join(folder, 'root'));
  writeFileSync(join(folder, 'bin/mmdebstrap'), STAND_IN);
  chmodSync(join(folder, 'bin/mmdebstrap'), 0o755);
  const { PATH } = process.env;
  process.env.PATH = `${join(folder, 'bin')}:${PATH}`;
  process.env.STAND_IN_FOLDER = folder;
  try {
    const made = makeRootTarball({ ...DEBIAN_ROOT, sources: [] }, join(folder, 'root.tar'));
    const mounted = (async () => {
      while (!existsSync(join(folder, 'mounted'))) await sleep(20);
    })();
    await Promise.race([made, mounted]);
    assert.ok(existsSync(join(folder, 'mounted')), 'the stand-in mounted');
    assert.deepEqual(mountsBelow(folder), [], 'seen in the machine\'s mount namespace while mmdebstrap runs');
    writeFileSync(join(folder, 'go'), '');
    await made;
    assert.equal(readFileSync(join(folder, 'root.tar'), 'utf8'), 'tarball\n');
  } finally {
    process.env.PATH = PATH;
    delete process.env.STAND_IN_FOLDER;
    writeFileSync(join(folder, 'go'), '');
    for (const point of mountsBelow(folder).reverse()) execFileSync('umount', ['--lazy', point]);
    rmSync(folder, { recursive: true, force: true });
  }
});
