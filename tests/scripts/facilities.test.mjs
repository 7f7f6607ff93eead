// The facilities probe (scripts/lib/facilities.sh) on a machine without /dev/fuse, or with a file
// there that is no device: it says that FUSE is refused, with the kernel's words, and leaves /dev
// as it was. Each case runs the probe in a mount namespace of its own, with a /dev of its own (a
// tmpfs, with the machine's null, zero, full, random and urandom bound in), so that the machine's
// /dev is never touched.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const facilities = fileURLToPath(new URL('../../scripts/lib/facilities.sh', import.meta.url));

let folder;
beforeEach(() => {
  folder = mkdtempSync(join(tmpdir(), 'nuvari-facilities-'));
});
afterEach(() => rmSync(folder, { recursive: true, force: true }));

// Every name below /dev, with its type and size, one a line.
const LIST_DEV = "find /dev -printf '%p %y %s\\n' | sort";

// Runs the probe where /dev holds the devices named above and what `prepare` makes, and gives the
// probe's line, and /dev's listing before and after it.
function probeWithDev(prepare) {
  const script = [
    'set -e',
    // Made aside and then moved over /dev, so that it works wherever TMPDIR lies, /dev/shm too.
    'mkdir "$TMPDIR/dev"',
    'mount -t tmpfs -o mode=755 tmpfs "$TMPDIR/dev"',
    'for name in null zero full random urandom; do : >"$TMPDIR/dev/$name"; mount --bind "/dev/$name" "$TMPDIR/dev/$name"; done',
    'mount --move "$TMPDIR/dev" /dev',
    prepare,
    LIST_DEV,
    'echo ---',
    `. '${facilities}'`,
    'facilities',
    'echo ---',
    LIST_DEV,
  ].join('\n');
  const result = spawnSync('unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], {
    encoding: 'utf8',
    env: { ...process.env, TMPDIR: folder },
  });
  assert.equal(result.status, 0, result.stdout + result.stderr);
  const [before, line, after] = result.stdout.split('---\n');
  return { before, line: line.trim(), after };
}

for (const { dev, prepare, refusal, fuse } of [
  { dev: 'no /dev/fuse', prepare: ':', refusal: '/dev/fuse: No such file or directory', fuse: null },
  { dev: 'a regular file at /dev/fuse', prepare: ': >/dev/fuse', refusal: '/dev/fuse: No such device', fuse: '/dev/fuse f 0' },
]) {
  test(`with ${dev}, the probe says FUSE is refused and leaves /dev as it was`, { skip: process.getuid() !== 0 && 'needs root: mounts a /dev of its own in a mount namespace of its own' }, () => {
    const { before, line, after } = probeWithDev(prepare);
    assert.equal(after, before);
    assert.match(line, new RegExp(`^facilities: FUSE no \\(${refusal}\\), `));
    assert.equal(before.split('\n').find((entry) => entry.startsWith('/dev/fuse')) ?? null, fuse);
  });
}
