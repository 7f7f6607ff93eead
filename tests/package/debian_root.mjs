// The clean Debian 12 root the package is installed into (install_in_debian_root.test.mjs): what
// mmdebstrap makes it from, how it runs, and the name of its cached tarball. The name holds a hash
// of that recipe, so that a change of its options, sources or packages makes a new root instead of
// reusing the one a machine has kept.
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';

export const DEBIAN_ROOT = Object.freeze({
  suite: 'bookworm',
  options: ['--variant=apt', '--skip=cleanup/apt/lists'],
  // Packages besides the variant's own.
  include: [],
  // The archive the root is made from and installs from: Debian 12 with its updates.
  sources: [
    'deb http://deb.debian.org/debian bookworm main',
    'deb http://deb.debian.org/debian bookworm-updates main',
    'deb http://deb.debian.org/debian-security bookworm-security main',
  ],
});

// mmdebstrap's arguments that write the root of `recipe` as a tarball to `output`.
export function mmdebstrapArgs(recipe, output) {
  const include = recipe.include.length > 0 ? [`--include=${recipe.include.join(',')}`] : [];
  return ['--quiet', ...recipe.options, ...include, '--format=tar', recipe.suite, output, ...recipe.sources];
}

// Writes the root of `recipe` as a tarball to `output` with mmdebstrap (found on PATH). As root,
// mmdebstrap mounts /proc, /sys, /dev/pts and /dev/shm in the root it makes: it runs in a mount
// namespace of its own, so that no other process (another test's among them) sees those mounts,
// and they end with it however it ends.
export async function makeRootTarball(recipe, output) {
  const child = spawn('unshare', ['--mount', '--propagation', 'private', '--', 'mmdebstrap', ...mmdebstrapArgs(recipe, output)], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const [code, signal] = await once(child, 'close');
  if (code !== 0) throw new Error(`mmdebstrap failed (${signal ?? `exit status ${code}`})`);
}

// The cached tarball's file name for `recipe`: root-HASH.tar.
export function rootTarballName(recipe) {
  const made = JSON.stringify(mmdebstrapArgs(recipe, ''));
  return `root-${createHash('sha256').update(made).digest('hex').slice(0, 16)}.tar`;
}
