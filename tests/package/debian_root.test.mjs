// The cached Debian root's name follows what makes the root (tests/package/debian_root.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { DEBIAN_ROOT, mmdebstrapArgs, rootTarballName } from './debian_root.mjs';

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
