// apt_ensure (scripts/lib/apt.sh) with apt-get, dpkg-query and sudo replaced by scripts that log
// what they are asked: the package lists are updated when this user's last update is older than
// half a day, not otherwise, and again when an install fails; an install that fails twice fails.
// Its lock lives in the user's own cache folder, where no other account plants a link, or in the
// clone's build folder when the user has no home folder to write. Each case runs a copy of the
// scripts in its scratch folder, a stand-in clone, whichever folder the clone lies in.
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const lib = fileURLToPath(new URL('../../scripts/lib/', import.meta.url));

// apt-get logs each call to calls.log; `install` fails as many times as failing-installs says, else
// records its packages in installed, which dpkg-query reports.
const FAKES = {
  'apt-get': [
    '#!/bin/sh',
    'echo "$1" >>"$FAKE_APT/calls.log"',
    '[ "$1" = install ] || exit 0',
    'left=$(cat "$FAKE_APT/failing-installs" 2>/dev/null || echo 0)',
    'if [ "$left" -gt 0 ]; then echo $((left - 1)) >"$FAKE_APT/failing-installs"; echo "E: 404 Not Found" >&2; exit 100; fi',
    'shift',
    'for arg; do case $arg in -*) ;; *) echo "$arg" >>"$FAKE_APT/installed" ;; esac; done',
  ].join('\n'),
  'dpkg-query': '#!/bin/sh\nfor pkg; do :; done\ngrep -qx "$pkg" "$FAKE_APT/installed" 2>/dev/null && printf "install ok installed"\nexit 0\n',
  sudo: '#!/bin/sh\nexec "$@"\n',
};

describe('apt_ensure', () => {
  let scratch;
  let cache;
  const marker = () => join(cache, 'nuvari/apt-updated');
  beforeEach(() => {
    if (scratch) rmSync(scratch, { recursive: true, force: true });
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-apt-'));
    cache = join(scratch, 'cache');
    mkdirSync(join(scratch, 'bin'));
    mkdirSync(join(scratch, 'scripts/lib'), { recursive: true });
    for (const script of ['apt.sh', 'node_binaries.sh']) copyFileSync(join(lib, script), join(scratch, 'scripts/lib', script));
    for (const [name, text] of Object.entries(FAKES)) {
      writeFileSync(join(scratch, 'bin', name), `${text}\n`);
      chmodSync(join(scratch, 'bin', name), 0o755);
    }
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  // apt_ensure PACKAGES as the parts of scripts/deps/ call it, in a shell whose commands `before`
  // runs first (`wrap` starts that shell), with `env`'s changes (undefined: unset).
  function ensure(packages, { before = '', wrap = [], env: changes = {} } = {}) {
    const env = { ...process.env, PATH: `${join(scratch, 'bin')}:${process.env.PATH}`, FAKE_APT: scratch, XDG_CACHE_HOME: cache, APT_LIB: join(scratch, 'scripts/lib'), ...changes };
    for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
    const [program, ...args] = [...wrap, 'bash', '-c', `set -euo pipefail\n${before}\n. "$APT_LIB/apt.sh"\napt_ensure "$@"`, 'bash', ...packages];
    const run = spawnSync(program, args, { encoding: 'utf8', env });
    const calls = existsSync(join(scratch, 'calls.log')) ? readFileSync(join(scratch, 'calls.log'), 'utf8').trim().split('\n') : [];
    return { ...run, calls };
  }
  function markUpdated(hoursAgo) {
    mkdirSync(join(cache, 'nuvari'), { recursive: true });
    writeFileSync(marker(), '');
    const when = new Date(Date.now() - hoursAgo * 3600_000);
    utimesSync(marker(), when, when);
  }

  test('a first install updates the lists and keeps the time in the user\'s cache folder', () => {
    const run = ensure(['nuvari-fake-package']);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.calls, ['update', 'install']);
    assert.ok(existsSync(marker()));
  });

  test('lists updated an hour ago are used as they are', () => {
    markUpdated(1);
    const run = ensure(['nuvari-fake-package']);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.calls, ['install']);
  });

  test('lists older than half a day are updated first', () => {
    markUpdated(13);
    const run = ensure(['nuvari-fake-package']);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.calls, ['update', 'install']);
  });

  test('a failed install updates the lists and tries once more', () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'failing-installs'), '1');
    const run = ensure(['nuvari-fake-package']);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.calls, ['install', 'update', 'install']);
    assert.match(run.stderr, /apt-get install failed: updating the package lists and trying once more/);
  });

  test('an install that fails again fails', () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'failing-installs'), '2');
    const run = ensure(['nuvari-fake-package']);
    assert.notEqual(run.status, 0);
    assert.deepEqual(run.calls, ['install', 'update', 'install']);
  });

  test('the lock is in the user\'s cache folder', () => {
    const run = ensure(['nuvari-fake-package']);
    assert.equal(run.status, 0, run.stderr);
    assert.ok(statSync(join(cache, 'nuvari/apt.lock')).isFile());
  });

  // Another account's link at a fixed name of the shared temporary folder, in a private mount
  // namespace whose /tmp is a fresh one (the machine's stays untouched), with the protection of
  // links in sticky folders as a machine may have it off.
  test('another account\'s link in /tmp makes root truncate nothing', { skip: process.getuid() !== 0 && 'needs root: a mount namespace and another account' }, () => {
    const victim = join(scratch, 'victim');
    writeFileSync(victim, 'root\'s own file\n');
    const plant = [
      // The scratch folder lies below /tmp: seen through /mnt once /tmp is the fresh one.
      `mount --bind '${scratch}' /mnt && mount -t tmpfs -o mode=1777 nuvari-test-tmp /tmp || exit 90`,
      `setpriv --reuid=65534 --regid=65534 --clear-groups ln -s /mnt/victim /tmp/.nuvari-apt-$(id -u).lock || exit 91`,
      'export PATH=/mnt/bin:$PATH FAKE_APT=/mnt XDG_CACHE_HOME=/mnt/cache APT_LIB=/mnt/scripts/lib',
    ].join('\n');
    const run = ensure(['nuvari-fake-package'], { before: plant, wrap: ['unshare', '--mount', '--propagation', 'private'] });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(readFileSync(victim, 'utf8'), 'root\'s own file\n');
  });

  // A home folder that cannot be written: this user's own made read-only, or, as root (who writes
  // any folder), root's as seen by another account.
  const unwritableHome = () => {
    const home = join(scratch, 'home');
    mkdirSync(home, { mode: 0o555 });
    if (process.getuid() !== 0) return {};
    spawnSync('chown', ['-R', '65534:65534', scratch]);
    spawnSync('chown', ['0:0', home]);
    return { wrap: ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'] };
  };
  for (const { without, home } of [
    { without: 'no HOME', home: () => ({ env: { HOME: undefined } }) },
    { without: 'a HOME it cannot write', home: () => ({ ...unwritableHome(), env: { HOME: join(scratch, 'home') } }) },
  ]) {
    test(`with ${without}, the lock and the time of the last update are in the clone's build folder`, () => {
      const { env, wrap } = home();
      const installed = ensure(['nuvari-fake-package'], { wrap, env: { ...env, XDG_CACHE_HOME: undefined } });
      assert.equal(installed.status, 0, installed.stderr);
      assert.deepEqual(installed.calls, ['update', 'install']);
      assert.ok(statSync(join(scratch, 'build/apt/apt.lock')).isFile());
      assert.ok(existsSync(join(scratch, 'build/apt/apt-updated')));
      const again = ensure(['nuvari-fake-package'], { wrap, env: { ...env, XDG_CACHE_HOME: undefined } });
      assert.equal(again.status, 0, again.stderr);
      assert.deepEqual(again.calls, ['update', 'install'], 'nothing asked for when every package is there');
    });
  }

  test('nothing is updated or installed when every package is there', () => {
    writeFileSync(join(scratch, 'installed'), 'nuvari-fake-package\n');
    const run = ensure(['nuvari-fake-package']);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.calls, []);
  });
});
