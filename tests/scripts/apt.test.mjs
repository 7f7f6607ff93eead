// apt_ensure (scripts/lib/apt.sh) with apt-get, dpkg-query and sudo replaced by scripts that log
// what they are asked: the package lists are updated when this user's last update is older than
// half a day, not otherwise, and again when an install fails; an install that fails twice fails.
// Its lock lives in the user's own cache folder, where no other account plants a link, or in the
// clone's build folder when the user has no home folder to write. Each case runs a copy of the
// scripts in its scratch folder, a stand-in clone, whichever folder the clone lies in. A lock of
// apt's that another process holds for a few seconds is waited for, with apt-get itself meeting the
// machine's real dpkg lock; a wait that runs out fails and says which lock and who holds it.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { once } from 'node:events';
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

// apt-get itself, each call logged: an install leaves a package that is installed already as it is,
// and an update reads no source and writes its lists, and takes their lock, in the scratch folder.
const REAL_APT_GET = [
  '#!/bin/sh',
  'echo "$1" >>"$FAKE_APT/calls.log"',
  'case $1 in',
  '  install) exec /usr/bin/apt-get "$@" --no-upgrade ;;',
  '  update) exec /usr/bin/apt-get "$@" -o Dir::State::Lists="$FAKE_APT/lists" -o Dir::Cache="$FAKE_APT/apt-cache" \\',
  '    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$FAKE_APT/no-sources" ;;',
  'esac',
  'exit 1',
].join('\n');
// A package of every Debian system, the one apt-get is asked to install.
const INSTALLED_PACKAGE = 'coreutils';
const DPKG_LOCKS = ['/var/lib/dpkg/lock-frontend', '/var/lib/dpkg/lock'];

// Another process that takes the fcntl locks of PATHS as apt and dpkg take them (after whoever holds
// them now), keeps them SECONDS and ends (perl is on every Debian system; the struct is 64-bit
// Linux's `struct flock`). Resolves once it holds them.
async function holdLocks(paths, seconds) {
  const script = [
    'use Fcntl;',
    'my ($seconds, @paths) = @ARGV;',
    'my @held;',
    'for my $path (@paths) {',
    '  sysopen(my $file, $path, O_RDWR | O_CREAT, 0640) or die "$path: $!";',
    '  my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0);',
    '  fcntl($file, F_SETLKW, $lock) or die "$path: $!";',
    '  push @held, $file;',
    '}',
    '$| = 1;',
    'print "held\\n";',
    'sleep $seconds;',
  ].join('\n');
  const holder = spawn('perl', ['-e', script, String(seconds), ...paths], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = once(holder, 'exit');
  let said = '';
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', (chunk) => {
      said += chunk;
      if (said.includes('held')) resolve();
    });
    ended.then(() => reject(new Error(`the lock holder ended before it held ${paths}`)));
  });
  return { pid: holder.pid, ended, stop: () => holder.kill() };
}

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
  // With `parts`, that many apt_ensure run side by side, as the parts of `make deps` do.
  function ensure(packages, { before = '', wrap = [], env: changes = {}, parts = 1 } = {}) {
    const env = { ...process.env, PATH: `${join(scratch, 'bin')}:${process.env.PATH}`, FAKE_APT: scratch, XDG_CACHE_HOME: cache, APT_LIB: join(scratch, 'scripts/lib'), ...changes };
    for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
    const sideBySide = parts === 1 ? 'apt_ensure "$@"' : `for part in $(seq ${parts}); do bash -c '. "$APT_LIB/apt.sh" && apt_ensure "$@"' part "$@" & done\nfailed=0\nfor part in $(seq ${parts}); do wait -n || failed=1; done\nexit $failed`;
    const [program, ...args] = [...wrap, 'bash', '-c', `set -euo pipefail\n${before}\n. "$APT_LIB/apt.sh"\n${sideBySide}`, 'bash', ...packages];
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

  // apt_ensure with apt-get itself while another process holds one of apt's locks for a few
  // seconds: dpkg's, which apt-get waits for itself, or the package lists', which it does not.
  const LISTS_LOCK = () => join(scratch, 'lists/lock');
  for (const { held, locks, seconds, wait, updated, passes, parts = 1 } of [
    { held: 'dpkg\'s locks during an install', locks: () => DPKG_LOCKS, seconds: 4, wait: 60, updated: true, passes: true },
    { held: 'the package lists\' lock during an update', locks: () => [LISTS_LOCK()], seconds: 4, wait: 60, updated: false, passes: true },
    { held: 'dpkg\'s locks longer than the wait, in two parts side by side', locks: () => DPKG_LOCKS, seconds: 8, wait: 2, updated: true, passes: false, parts: 2 },
  ]) {
    test(`with ${held}, ${passes ? 'it waits and the install goes through' : 'it fails and says why'}`, { skip: process.getuid() !== 0 && 'needs root: holds the machine\'s dpkg lock and runs apt-get', timeout: 120_000 }, async () => {
      writeFileSync(join(scratch, 'bin/apt-get'), `${REAL_APT_GET}\n`);
      for (const folder of ['lists/partial', 'apt-cache/archives/partial', 'no-sources']) mkdirSync(join(scratch, folder), { recursive: true });
      if (updated) markUpdated(1);
      const [lock] = locks();
      const holder = await holdLocks(locks(), seconds);
      let run;
      try {
        run = ensure([INSTALLED_PACKAGE], { env: { NUVARI_APT_LOCK_SECONDS: String(wait) }, parts });
      } finally {
        holder.stop();
        await holder.ended;
      }
      const step = updated ? 'install' : 'update';
      const told = run.stderr.split(`apt's lock ${lock} is held by process ${holder.pid} (perl): waiting for it, ${wait % 60 ? `${wait} s` : `${wait / 60} min`} at most`);
      assert.equal(told.length, 2, `said once what it waits for and who holds it:\n${run.stderr}`);
      assert.ok(run.calls.filter((call) => call === step).length >= 2, `${step} tried again: ${run.calls}`);
      if (passes) {
        assert.equal(run.status, 0, run.stderr);
        assert.equal(run.calls.at(-1), 'install');
      } else {
        assert.notEqual(run.status, 0);
        assert.match(run.stderr, new RegExp(`apt's lock ${lock} is still held by process ${holder.pid} \\(perl\\) after ${wait} s: run make deps again once it has ended \\(NUVARI_APT_LOCK_SECONDS sets the wait\\)`));
        assert.deepEqual(run.calls.filter((call) => call !== 'install'), [], 'no update and no second install after the wait ran out');
        assert.match(run.stderr, new RegExp(`not installing ${INSTALLED_PACKAGE}: the wait for apt's lock ran out in another part of make deps`), 'the other part waits no more');
      }
    });
  }

  test('a wait for apt\'s lock that is not a number of seconds is refused', () => {
    const run = ensure(['nuvari-fake-package'], { env: { NUVARI_APT_LOCK_SECONDS: '10m' } });
    assert.notEqual(run.status, 0);
    assert.match(run.stderr, /NUVARI_APT_LOCK_SECONDS is how many seconds to wait for apt's lock, not '10m'/);
    assert.deepEqual(run.calls, []);
  });

  test('nothing is updated or installed when every package is there', () => {
    writeFileSync(join(scratch, 'installed'), 'nuvari-fake-package\n');
    const run = ensure(['nuvari-fake-package']);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.calls, []);
  });
});
