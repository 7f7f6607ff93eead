// The cached Debian root's name follows what makes the root, the root's release is the one the
// machine's os-release names, mmdebstrap's mounts stay in a mount namespace of its own, and a
// command in a root ends with everything it started (tests/package/debian_root.mjs).
import { chmodSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  debianRoot, inRootArgs, makeRootTarball, mmdebstrapArgs, releaseOf, rootDownloads, rootTarballName,
} from './debian_root.mjs';

const DEBIAN_ROOT = debianRoot('bookworm');

test('the same recipe keeps its root', () => {
  assert.match(rootTarballName(DEBIAN_ROOT), /^root-[0-9a-f]{16}\.tar$/);
  assert.equal(rootTarballName(DEBIAN_ROOT), rootTarballName({ ...DEBIAN_ROOT, sources: [...DEBIAN_ROOT.sources] }));
});

test('a change of options, sources, packages or suite makes another root', () => {
  const changes = {
    options: { ...DEBIAN_ROOT, options: [...DEBIAN_ROOT.options, '--variant=minbase'] },
    sources: { ...DEBIAN_ROOT, sources: DEBIAN_ROOT.sources.slice(1) },
    packages: { ...DEBIAN_ROOT, include: ['ca-certificates'] },
    suite: debianRoot('trixie'),
  };
  const names = new Set([rootTarballName(DEBIAN_ROOT)]);
  for (const [what, recipe] of Object.entries(changes)) {
    const name = rootTarballName(recipe);
    assert.ok(!names.has(name), `a change of ${what} names another root`);
    names.add(name);
  }
});

test('a root of each release is made from that release, its updates and security updates', () => {
  for (const codename of ['bookworm', 'trixie']) {
    assert.deepEqual(mmdebstrapArgs(debianRoot(codename), '/out.tar'), [
      '--quiet', '--variant=apt', '--skip=cleanup/apt/lists', '--format=tar', codename, '/out.tar',
      `deb http://deb.debian.org/debian ${codename} main`,
      `deb http://deb.debian.org/debian ${codename}-updates main`,
      `deb http://deb.debian.org/debian-security ${codename}-security main`,
    ]);
  }
  assert.throws(() => debianRoot('forky'), /^Error: no Debian root is known for the release forky$/);
});

test('the release is the one os-release names, in any of its quotings, and any other is an error that names it', () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-os-release-'));
  const known = 'the package is installed into a clean root of Debian 12 (bookworm) and Debian 13 (trixie) alone';
  const rows = [
    { what: 'Debian 12', text: 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n', release: 'bookworm' },
    { what: 'Debian 13', text: 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nNAME="Debian GNU/Linux"\nVERSION_CODENAME=trixie\nID=debian\n', release: 'trixie' },
    { what: 'single quotes', text: "ID='debian'\nVERSION_CODENAME='trixie'\n", release: 'trixie' },
    { what: 'double quotes', text: 'ID="debian"\nVERSION_CODENAME="bookworm"\n', release: 'bookworm' },
    { what: 'CRLF line ends', text: 'ID=debian\r\nVERSION_CODENAME=trixie\r\n', release: 'trixie' },
    { what: 'spaces after the values', text: 'ID=debian \nVERSION_CODENAME=bookworm\t\n', release: 'bookworm' },
    { what: 'a backslash escape in double quotes', text: 'PRETTY_NAME="Debian \\"next\\" \\$1"\nID=debian\nVERSION_CODENAME=forky\n', error: `has ID=debian, no VERSION_ID, VERSION_CODENAME=forky (Debian "next" $1): ${known}` },
    { what: 'Debian 14 under test', text: 'PRETTY_NAME="Debian GNU/Linux forky/sid"\nID=debian\nVERSION_CODENAME=forky\n', error: `has ID=debian, no VERSION_ID, VERSION_CODENAME=forky (Debian GNU/Linux forky/sid): ${known}` },
    { what: 'Debian 14 without PRETTY_NAME', text: "ID=debian\nVERSION_ID='14'\nVERSION_CODENAME=forky\n", error: `has ID=debian, VERSION_ID=14, VERSION_CODENAME=forky: ${known}` },
    { what: 'Debian 13 without VERSION_CODENAME', text: 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nID=debian\nVERSION_ID="13"\n', error: `has ID=debian, VERSION_ID=13, no VERSION_CODENAME (Debian GNU/Linux 13 (trixie)): ${known}` },
    { what: 'Ubuntu with a code name of Debian\'s', text: 'PRETTY_NAME="Ubuntu 24.04.1 LTS"\nID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=trixie\n', error: `has ID=ubuntu, no VERSION_ID, VERSION_CODENAME=trixie (Ubuntu 24.04.1 LTS): ${known}` },
    { what: 'no release at all', text: '# empty\n', error: `has no ID, no VERSION_ID, no VERSION_CODENAME: ${known}` },
  ];
  try {
    const file = join(folder, 'os-release');
    for (const { what, text, release, error } of rows) {
      writeFileSync(file, text);
      if (release) assert.equal(releaseOf([file]), release, what);
      else assert.throws(() => releaseOf([file]), { message: `${file} ${error}` }, what);
    }
    // os-release(5): /etc/os-release, else /usr/lib/os-release.
    const missing = join(folder, 'etc-os-release');
    writeFileSync(file, 'ID=debian\nVERSION_CODENAME=trixie\n');
    assert.equal(releaseOf([missing, file]), 'trixie', 'the second file when the first is not there');
    assert.throws(() => releaseOf([missing]), { message: `no os-release file: none of ${missing} is there` });
  } finally {
    rmSync(folder, { recursive: true, force: true });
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

// The processes whose command line is exactly `argv`, as /proc lists them.
const processesRunning = (argv) => readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8') === `${argv.join('\0')}\0`;
  } catch {
    return false;
  }
});

// A command in a root that starts programs of its own in the background, as root or as another
// account, killed as a step that outlives its limit is: by a SIGKILL to the process its caller
// started, which is unshare itself or the lock holder before it that becomes unshare. Everything the
// command started ends with it, its output closes (which a caller waiting for that output, as
// spawnSync does, waits for), and the lock it held is free. The root is the machine's /usr under
// links, enough for sh, setpriv and sleep. Whatever a fault leaves running, the test ends.
test('a kill of a command in a root ends everything it started, as another account too, and frees the downloads\' lock', {
  skip: process.getuid() !== 0 && 'needs root: chroot, mounts',
  timeout: 300_000,
}, async () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-in-root-'));
  const root = join(folder, 'root');
  mkdirSync(root);
  for (const link of ['bin', 'sbin', 'lib', 'lib64']) symlinkSync(`usr/${link}`, join(root, link));
  for (const point of ['proc', 'dev', 'sys']) mkdirSync(join(root, point));
  const downloads = rootDownloads(folder);
  const lockFree = () => spawnSync('flock', ['--nonblock', downloads.holding.at(-1), 'true']).status === 0;
  const rows = [
    { what: 'unshare', holding: [] },
    { what: 'the lock holder', holding: downloads.holding },
    { what: 'another account\'s command', holding: [], user: 65534 },
  ];
  try {
    for (const [index, { what, holding, user }] of rows.entries()) {
      // A time no other process of the machine sleeps for.
      const sleeper = ['sleep', `${process.pid}.${index}`];
      const command = ['/bin/sh', '-c', `${sleeper.join(' ')} & ${sleeper.join(' ')} & wait`];
      const [program, ...args] = [...holding, 'unshare', ...inRootArgs(root, command, { binds: [['/usr', '/usr']], user, env: ['PATH=/usr/bin'] })];
      const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
      const closed = new Promise((resolve) => child.once('close', resolve));
      try {
        // Bounded only so that a fault fails the test instead of hanging it.
        for (const end = Date.now() + 30_000; processesRunning(sleeper).length < 2 && child.exitCode === null && Date.now() < end;) await sleep(20);
        assert.equal(processesRunning(sleeper).length, 2, `${what}: the command's programs run`);
        if (holding.length > 0) assert.equal(lockFree(), false, `${what}: the lock is held while the command runs`);
        child.kill('SIGKILL');
        const outcome = await Promise.race([closed.then(() => 'closed'), sleep(30_000).then(() => 'still open')]);
        assert.equal(outcome, 'closed', `${what}: the command's output once it was killed`);
        assert.deepEqual(processesRunning(sleeper), [], `${what}: what the command started, once it was killed`);
        assert.ok(lockFree(), `${what}: the lock once the command was killed`);
      } finally {
        // What a fault left: the processes of the child's group, and the command's programs.
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          // None left.
        }
        for (const pid of processesRunning(sleeper)) process.kill(Number(pid), 'SIGKILL');
      }
    }
  } finally {
    for (const point of mountsBelow(folder).reverse()) execFileSync('umount', ['--lazy', point]);
    rmSync(folder, { recursive: true, force: true });
  }
});
