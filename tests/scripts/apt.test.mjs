// apt_ensure (scripts/lib/apt.sh) with apt-get, dpkg-query and sudo replaced by scripts that log
// what they are asked: the package lists are updated when this user's last update is older than
// half a day, not otherwise, and again when an install fails; an install that fails twice fails.
// Its lock lives in the user's own cache folder, where no other account plants a link, or in the
// clone's build folder when the user has no home folder to write. Each case runs a copy of the
// scripts in its scratch folder, a stand-in clone, whichever folder the clone lies in. A lock of
// apt's that another process holds for a few seconds is waited for, with apt-get itself meeting a
// real dpkg lock (of a dpkg folder of the test's own, never the machine's), also when the user's
// language is not English; a wait that runs out fails and says which lock and who holds it. A wait says how long it has lasted now and then, and
// under scripts/install-deps.sh what it says is shown at once; every apt-get of every part waits
// until one deadline, fixed when make deps began from NUVARI_APT_LOCK_SECONDS, which is decimal. A
// lock file apt cannot open is no wait. Another make deps of this user is waited for in the same
// way, also when this user may not read its process; the parts of one make deps wait for each other
// without a word. make deps stopped by Ctrl+C, TERM or a hang-up leaves no process behind it, and
// nothing is said or installed afterwards; stopped while dpkg works, as root or through sudo,
// apt-get and sudo get INT from the stop itself, dpkg is never signalled and its packages are
// installed whole, also when make's output is a pipe whose reader the stop ends; stopped between
// apt's two dpkg passes, it says what configures what was unpacked. A daemon a maintainer script
// started is no part of the run, and what outlives the stop's TERM is named and left running; a dpkg
// step that outlasts the time given to that is waited for all the same. What the stop says of
// dpkg names only what this apt-get left unconfigured, also when an INT during an unpacking pass
// made apt end without configuring, and not what an unattended upgrade's dpkg left, nor anything
// where dpkg's state could not be read whole or another process holds dpkg's lock afterwards. An
// apt-get killed by another signal fails its part, which says so, and make deps ends as on any
// failure. What apt-get will install, and how far it has got, is shown at once, on a terminal as one
// line that moves. A part left running once make deps has removed its folder writes nothing where
// it was. A Ctrl+C typed
// at a real pseudo-terminal, with the shell's input the terminal or not, stops a part run there by
// hand, or make deps, whole, as root and through a sudo that takes the terminal in raw mode as
// Debian's does: no update, no second install, nothing after it; so does an INT that reaches
// apt-get alone.
import { spawn, spawnSync } from 'node:child_process';
import { appendFileSync, chmodSync, closeSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { once } from 'node:events';
import { join } from 'node:path';
import { after, beforeEach, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { installFakeApt } from './fake_apt.mjs';

const lib = fileURLToPath(new URL('../../scripts/lib/', import.meta.url));

// apt-get itself, each call logged, with a dpkg folder, lock and status of the test's own in
// $FAKE_APT/dpkg (apt takes dpkg's locks beside the status file; dpkg is told the folder), and
// package lists and caches there too: an install leaves a package that is installed already as it
// is, and an update reads no source and writes its lists, and takes their lock, in the scratch
// folder.
const REAL_APT_GET = [
  '#!/bin/sh',
  'echo "$1" >>"$FAKE_APT/calls.log"',
  'case $1 in install | update) ;; *) exit 1 ;; esac',
  'exec /usr/bin/apt-get "$@" --no-upgrade -o Dir::State::status="$FAKE_APT/dpkg/status" -o DPkg::Options::=--admindir="$FAKE_APT/dpkg" \\',
  '  -o Dir::State::Lists="$FAKE_APT/lists" -o Dir::Cache="$FAKE_APT/apt-cache" -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$FAKE_APT/no-sources"',
].join('\n');
// The one package of that dpkg folder, installed, which apt-get is asked to install.
const INSTALLED_PACKAGE = 'nuvari-installed';
const DPKG_STATUS = `Package: ${INSTALLED_PACKAGE}\nStatus: install ok installed\nMaintainer: nobody <nobody@example.invalid>\nArchitecture: all\nVersion: 1.0\nDescription: a package that the test's own dpkg status holds as installed\n`;
const AS_ANOTHER_ACCOUNT = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
const LOCK_SECONDS_REFUSED = (value) => `NUVARI_APT_LOCK_SECONDS is how many seconds (0 to 999999999) make deps waits for apt's lock, not '${value}'`;

// The seconds of a duration as a person reads it, which is how apt.sh writes it: "45 s", "10 min",
// "9 min 58 s", nothing else.
function durationSeconds(duration) {
  const [, minutes = 0, rest = 0] = /^(?:(\d+) min)? ?(?:(\d+) s)?$/.exec(duration) ?? [];
  const total = Number(minutes) * 60 + Number(rest);
  const [whole, left] = [Math.floor(total / 60), total % 60];
  assert.equal(duration, whole === 0 ? `${left} s` : left === 0 ? `${whole} min` : `${whole} min ${left} s`, 'a duration as a person reads it');
  return total;
}
// The seconds left of the wait, at most, in each line of `said` that says it begins to wait.
const waitsSaid = (said) => [...said.matchAll(/: waiting for it, (.*) at most$/gm)].map(([, left]) => durationSeconds(left));
// Whether a wait of `left` seconds, said in a line read at the second `read`, is what is left of one
// of `wait` seconds that began when the scripts were started, at the second `started` or later:
// however slowly a loaded machine gets there.
const leftOf = (left, wait, started, read) => left <= wait && left >= started + wait - read;
// What apt-get says it will do and how far it has got (apt_progress.pl), as the stand-in says it:
// no line of the scripts' own.
const APT_SAYS = /^(The following NEW packages will be installed:|  .*|Need to get .*|apt-get: \d+% .*)$/;
const ownLines = (text) => text.split('\n').filter((line) => !APT_SAYS.test(line)).join('\n');

// Another process that takes the fcntl locks of PATHS as apt and dpkg take them (after whoever holds
// them now), keeps them SECONDS, or until the file UNTIL (when given) holds a line that says the
// lock is still held, and ends (perl is on every Debian system; the struct is 64-bit Linux's
// `struct flock`). Resolves once it holds them.
async function holdLocks(paths, seconds, until = '') {
  const script = [
    'use Fcntl;',
    'my ($seconds, $until, @paths) = @ARGV;',
    'my @held;',
    'for my $path (@paths) {',
    '  sysopen(my $file, $path, O_RDWR | O_CREAT, 0640) or die "$path: $!";',
    '  my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0);',
    '  fcntl($file, F_SETLKW, $lock) or die "$path: $!";',
    '  push @held, $file;',
    '}',
    '$| = 1;',
    'print "held\\n";',
    'for (1 .. $seconds * 10) {',
    '  my $said;',
    '  last if $until ne "" && open($said, "<", $until) && grep { /is still held by/ } <$said>;',
    '  select(undef, undef, undef, 0.1);',
    '}',
  ].join('\n');
  const holder = spawn('perl', ['-e', script, String(seconds), until, ...paths], { stdio: ['ignore', 'pipe', 'inherit'] });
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

// Another make deps of this user, in the folder `folder`, that holds apt_ensure's lock LOCK as a
// shell that took it with flock: for SECONDS, or until the file UNTIL (when given) says that the
// lock is still held. Resolves once it holds it.
async function holdOwnLock(lock, folder, seconds, until = '') {
  const script = 'exec 9>"$1"; flock 9; echo held; for _ in $(seq $(($2 * 10))); do [ -n "$3" ] && grep -qs "is still held by" "$3" && exit; sleep 0.1; done';
  mkdirSync(folder, { recursive: true });
  const holder = spawn('bash', ['-c', script, 'holder', lock, String(seconds), until], { cwd: folder, stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = once(holder, 'exit');
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', resolve);
    ended.then(() => reject(new Error(`the lock holder ended before it held ${lock}`)));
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
    mkdirSync(join(scratch, 'tmp'));
    mkdirSync(join(scratch, 'scripts/lib'), { recursive: true });
    for (const script of ['apt.sh', 'apt_progress.pl', 'node_binaries.sh']) copyFileSync(join(lib, script), join(scratch, 'scripts/lib', script));
    installFakeApt(join(scratch, 'bin'));
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  // The environment of the scripts: the fakes first on the PATH, with `changes` (undefined: unset),
  // and no deadline, run nor terminal of a `make deps` this test may run in; a temporary folder in
  // the scratch folder, which is another account's with it where a test runs the scripts as that
  // account (the run's own may be written by its owner alone). NUVARI_TEST_RUN marks
  // every process the scripts start (processesLeft).
  function environment(changes) {
    const env = { ...process.env, PATH: `${join(scratch, 'bin')}:${process.env.PATH}`, FAKE_APT: scratch, XDG_CACHE_HOME: cache, APT_LIB: join(scratch, 'scripts/lib'),
      TMPDIR: join(scratch, 'tmp'), DPKG_ADMINDIR: join(scratch, 'dpkg'), NUVARI_TEST_RUN: scratch, NUVARI_APT_LOCK_DEADLINE: undefined, NUVARI_DEPS_RUN: undefined, NUVARI_DEPS_TERMINAL_FD: undefined, ...changes };
    for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
    return env;
  }
  const calls = () => existsSync(join(scratch, 'calls.log')) ? readFileSync(join(scratch, 'calls.log'), 'utf8').trim().split('\n') : [];
  // "PID COMMAND" of each process the scripts started that is still there (a zombie's environment
  // is empty), from the kernel's process table.
  function processesLeft() {
    const left = [];
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      try {
        if (readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(`NUVARI_TEST_RUN=${scratch}`)) left.push(`${pid} ${readFileSync(`/proc/${pid}/comm`, 'latin1').trim()}`);
      } catch {
        // Ended meanwhile.
      }
    }
    return left;
  }

  // apt_ensure PACKAGES (or `call`) as the parts of scripts/deps/ call it, in a shell whose
  // commands `before` runs first (`wrap` starts that shell), with `env`'s changes.
  // With `parts`, that many apt_ensure run side by side, as the parts of `make deps` do, each waited
  // for by its number (bash's `wait -n` misses a part that ended before it was called). Each line of
  // its standard error is stamped with the second it was read in (`lines`: { read, line }), and
  // `started` is the second it was started in.
  function ensure(packages, { before = '', wrap = [], env: changes = {}, parts = 1, call = 'apt_ensure' } = {}) {
    const sideBySide = parts === 1 ? `${call} "$@"` : `pids=()\nfor part in $(seq ${parts}); do bash -c '. "$APT_LIB/apt.sh" && ${call} "$@"' part "$@" & pids+=($!); done\nfailed=0\nfor pid in "\${pids[@]}"; do wait "$pid" || failed=1; done\nexit $failed`;
    const stamped = 'exec 2> >(while IFS= read -r line; do echo "$EPOCHSECONDS $line"; done >&2)';
    const [program, ...args] = [...wrap, 'bash', '-c', `set -euo pipefail\n${stamped}\n${before}\n. "$APT_LIB/apt.sh"\n${sideBySide}`, 'bash', ...packages];
    const started = Math.floor(Date.now() / 1000);
    const run = spawnSync(program, args, { encoding: 'utf8', env: environment(changes) });
    const lines = run.stderr.split('\n').filter(Boolean).map((line) => /^(\d+) (.*)$/.exec(line));
    assert.ok(lines.every(Boolean), run.stderr);
    return { ...run, stderr: lines.map(([, , line]) => `${line}\n`).join(''), lines: lines.map(([, read, line]) => ({ read: Number(read), line })), started, calls: calls() };
  }
  // The second in which `line` of `run` was read.
  const readAt = (run, line) => run.lines.find((said) => said.line === line).read;

  // scripts/install-deps.sh of the scratch clone, whose scripts/deps/ holds `parts` (name: commands),
  // with `env`'s changes, through `wrap`, started in a process group of its own, as a terminal starts make; `heard(stdout,
  // stderr)` is told each time it writes, and `run` holds what it has written so far. `stderr` is
  // where its standard error goes instead of a pipe of the test's (a file descriptor); with `tee`,
  // both go to a tee in that process group, as with `make deps 2>&1 | tee log`, which passes them on.
  function startInstallDeps(parts, { env: changes = {}, heard = () => {}, wrap = [], stderr = 'pipe', tee = false } = {}) {
    copyInstallDeps(parts);
    // tee with the effect of INT it has in a terminal's foreground: bash starts a process
    // substitution with INT ignored.
    const piped = tee ? ['bash', '-c', 'exec "$@" > >(exec env --default-signal=INT,QUIT tee) 2>&1', 'make'] : [];
    const [program, ...args] = [...wrap, ...piped, 'bash', join(scratch, 'scripts/install-deps.sh')];
    const child = spawn(program, args, { env: environment(changes), stdio: ['ignore', 'pipe', stderr], detached: true });
    const run = { stdout: '', stderr: '' };
    for (const stream of ['stdout', 'stderr']) {
      child[stream]?.on('data', (chunk) => {
        run[stream] += chunk;
        heard(run.stdout, run.stderr);
      });
    }
    return { child, run };
  }
  // scripts/install-deps.sh into the scratch clone, whose scripts/deps/ holds `parts` (name: commands).
  function copyInstallDeps(parts) {
    copyFileSync(join(lib, '../install-deps.sh'), join(scratch, 'scripts/install-deps.sh'));
    mkdirSync(join(scratch, 'scripts/deps'));
    for (const [name, commands] of Object.entries(parts)) writeFileSync(join(scratch, 'scripts/deps', `${name}.sh`), `set -euo pipefail\n${commands}\n`);
  }
  async function installDeps(parts, options) {
    const { child, run } = startInstallDeps(parts, options);
    [run.status] = await once(child, 'close');
    return { ...run, calls: calls() };
  }

  // apt-get itself (REAL_APT_GET) in place of the stand-in, with its folders.
  function useRealAptGet() {
    writeFileSync(join(scratch, 'bin/apt-get'), `${REAL_APT_GET}\n`);
    for (const folder of ['dpkg/updates', 'lists/partial', 'apt-cache/archives/partial', 'no-sources']) mkdirSync(join(scratch, folder), { recursive: true });
    writeFileSync(join(scratch, 'dpkg/status'), DPKG_STATUS);
  }
  const DPKG_LOCKS = () => [join(scratch, 'dpkg/lock-frontend'), join(scratch, 'dpkg/lock')];

  // A wait for apt's lock that says how long it has lasted each `interval` seconds, in the copy.
  const reportEvery = (interval) => appendFileSync(join(scratch, 'scripts/lib/apt.sh'), `apt_lock_report_seconds=${interval}\n`);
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
      // The run's TMPDIR lies below the machine's /tmp as well: here the fresh one takes its place.
      'export PATH=/mnt/bin:$PATH FAKE_APT=/mnt XDG_CACHE_HOME=/mnt/cache APT_LIB=/mnt/scripts/lib TMPDIR=/tmp',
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
    return { wrap: AS_ANOTHER_ACCOUNT };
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

  // apt_ensure with apt-get itself while another process holds one of apt's locks: dpkg's, which
  // apt-get waits for itself, or the package lists', which it does not.
  const LISTS_LOCK = () => join(scratch, 'lists/lock');
  // apt's messages in German, as a user whose language it is gets them (C.UTF-8: LANGUAGE is read
  // only outside the C locale).
  const GERMAN = { LANGUAGE: 'de', LANG: 'C.UTF-8', LC_ALL: undefined, LC_MESSAGES: undefined };
  for (const { held, locks, seconds, wait, updated, passes, parts = 1, env = {} } of [
    { held: 'dpkg\'s locks during an install', locks: DPKG_LOCKS, seconds: 30, wait: 60, updated: true, passes: true },
    { held: 'the package lists\' lock during an update, for a user whose language is German', locks: () => [LISTS_LOCK()], seconds: 30, wait: 60, updated: false, passes: true, env: GERMAN },
    { held: 'dpkg\'s locks longer than the wait, in two parts side by side', locks: DPKG_LOCKS, seconds: 60, wait: 10, updated: true, passes: false, parts: 2 },
  ]) {
    test(`with ${held}, ${passes ? 'it waits, says how long now and then, and the install goes through' : 'it fails and says why'}`, { timeout: 120_000 }, async () => {
      useRealAptGet();
      if (updated) markUpdated(1);
      reportEvery(1);
      const [lock] = locks();
      // Where it goes through, the holder lets go once it has been said to hold on, however slowly
      // a loaded machine gets there.
      const said = join(scratch, 'said');
      rmSync(said, { force: true });
      const holder = await holdLocks(locks(), seconds, passes ? said : '');
      let run;
      try {
        run = ensure([INSTALLED_PACKAGE], { before: passes ? `exec 2> >(tee "${said}" >&2)` : '', env: { ...env, NUVARI_APT_LOCK_SECONDS: String(wait) }, parts });
      } finally {
        holder.stop();
        await holder.ended;
      }
      const step = updated ? 'install' : 'update';
      const told = run.stderr.match(new RegExp(`^apt's lock ${lock} is held by process ${holder.pid} \\(perl\\): waiting for it, .* at most$`, 'gm'));
      assert.equal(told?.length, 1, `said once what it waits for and who holds it:\n${run.stderr}`);
      assert.equal(waitsSaid(run.stderr).length, 1, `nothing else said to be waited for, not even once the holder has gone:\n${run.stderr}`);
      const [left] = waitsSaid(told[0]);
      assert.ok(leftOf(left, wait, run.started, readAt(run, told[0])), `the wait that is left: ${told[0]}`);
      assert.ok(run.calls.filter((call) => call === step).length >= 2, `${step} tried again: ${run.calls}`);
      if (passes) {
        assert.equal(run.status, 0, run.stderr);
        assert.equal(run.calls.at(-1), 'install');
        assert.match(run.stderr, new RegExp(`^apt's lock ${lock} is still held by process ${holder.pid} \\(perl\\): waited \\d+ s so far, \\d+ s more at most$`, 'm'));
      } else {
        assert.notEqual(run.status, 0);
        const ranOut = (still) => `apt's lock ${lock} is ${still}held by process ${holder.pid} (perl), ${wait} s after make deps began: run make deps again once it has ended (NUVARI_APT_LOCK_SECONDS sets the wait)\n`;
        assert.ok(run.stderr.includes(ranOut('still ')), run.stderr);
        assert.ok(run.stderr.includes(ranOut('')), `the other part tried once and waits no more, since the deadline is the same:\n${run.stderr}`);
        assert.deepEqual(run.calls.filter((call) => call !== 'install'), [], 'no update and no second install after the wait ran out');
      }
    });
  }

  // The cloud machine's boot: the lists' daily update holds their lock, then the unattended upgrade
  // dpkg's. The update is tried each second, so that at least 3 s pass before the install's try.
  test('the install waits only for what is left of the wait when the update\'s wait has ended', () => {
    writeFileSync(join(scratch, 'held-update'), '3');
    writeFileSync(join(scratch, 'held-install'), '2');
    const run = ensure(['nuvari-fake-package'], { env: { NUVARI_APT_LOCK_SECONDS: '60' } });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.calls, [...Array(4).fill('update'), ...Array(3).fill('install')]);
    const [update, install, ...more] = waitsSaid(run.stderr);
    assert.ok(update <= 60 && install <= update - 3 && more.length === 0, run.stderr);
  });

  for (const { value, wait } of [
    { value: '08', wait: 8 },
    { value: '0600', wait: 600 },
    { value: undefined, wait: 600 },
  ]) {
    test(`NUVARI_APT_LOCK_SECONDS=${value ?? '(unset)'} is a wait of ${wait} s`, () => {
      markUpdated(1);
      writeFileSync(join(scratch, 'held-install'), '1');
      const run = ensure(['nuvari-fake-package'], { env: { NUVARI_APT_LOCK_SECONDS: value } });
      assert.equal(run.status, 0, run.stderr);
      assert.deepEqual(run.calls, ['install', 'install']);
      const [told] = run.stderr.split('\n').filter((line) => waitsSaid(line).length);
      assert.ok(leftOf(waitsSaid(told)[0], wait, run.started, readAt(run, told)), run.stderr);
    });
  }

  test('a wait for apt\'s lock that is not a number of seconds, or a deadline that is not a time, is refused', () => {
    for (const [env, refusal] of [
      ...['10m', '-5', ' 60', '1e3', '0x10', '1000000000'].map((value) => [{ NUVARI_APT_LOCK_SECONDS: value }, LOCK_SECONDS_REFUSED(value)]),
      [{ NUVARI_APT_LOCK_DEADLINE: 'x[$(touch injected)]' }, 'NUVARI_APT_LOCK_DEADLINE is the time, in seconds since 1970, when make deps stops waiting for apt\'s lock, not \'x[$(touch injected)]\''],
    ]) {
      markUpdated(1);
      writeFileSync(join(scratch, 'held-install'), '1');
      const run = ensure(['nuvari-fake-package'], { env, before: `cd '${scratch}'` });
      assert.notEqual(run.status, 0, JSON.stringify(env));
      assert.equal(run.stderr, `${refusal}\n`);
      assert.deepEqual(run.calls, []);
      assert.equal(existsSync(join(scratch, 'injected')), false, 'the value is not evaluated');
    }
  });

  test('make deps refuses a wait that is not a number of seconds once, before any part starts', async () => {
    const run = await installDeps({ a: '. scripts/lib/apt.sh\napt_ensure nuvari-fake-package' }, { env: { NUVARI_APT_LOCK_SECONDS: '10m' } });
    assert.notEqual(run.status, 0);
    assert.equal(run.stderr, `${LOCK_SECONDS_REFUSED('10m')}\n`);
    assert.equal(run.stdout, '');
    assert.deepEqual(run.calls, []);
  });

  test('under make deps, what a part says while it waits for apt\'s lock is shown at once, how long it has waited now and then', async () => {
    markUpdated(1);
    reportEvery(1);
    writeFileSync(join(scratch, 'held-install'), 'always');
    // Set once the wait and a report of it have been said, however long that takes; the lock is
    // released then. The second each was heard in is kept.
    let whileHeld;
    const heardAt = [];
    const started = Math.floor(Date.now() / 1000);
    const run = await installDeps({ a: '. scripts/lib/apt.sh\napt_ensure nuvari-fake-package\necho "part a: done"' }, {
      env: { NUVARI_APT_LOCK_SECONDS: '60' },
      heard: (stdout, stderr) => {
        while (heardAt.length < stderr.split('\n').length - 1) heardAt.push(Math.floor(Date.now() / 1000));
        if (whileHeld || !/waiting for it/.test(stderr) || !/so far/.test(stderr)) return;
        whileHeld = { stdout, stderr };
        rmSync(join(scratch, 'held-install'), { force: true });
      },
    });
    assert.match(whileHeld.stderr, /^apt's lock \S+\/lock is held by another process: waiting for it, .* at most\napt's lock \S+\/lock is still held by another process: waited \d+ s so far, \d+ s more at most\n/);
    assert.ok(leftOf(waitsSaid(whileHeld.stderr)[0], 60, started, heardAt[0]), whileHeld.stderr);
    assert.equal(whileHeld.stdout, '', 'the rest of the part\'s output waits for its end');
    assert.equal(run.status, 0, run.stderr);
    assert.equal(waitsSaid(run.stderr).length, 1, `the wait is said once, not again with the part's output:\n${run.stderr}`);
    assert.match(run.stdout, /^installing: nuvari-fake-package\npart a: done\n$/);
    assert.equal(run.calls.at(-1), 'install');
  });

  test('under make deps, a part that comes to apt later waits only until the deadline fixed when make deps began', async () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'held-install'), 'always');
    const run = await installDeps({ a: 'sleep 2\n. scripts/lib/apt.sh\napt_ensure nuvari-fake-package' }, { env: { NUVARI_APT_LOCK_SECONDS: '4' } });
    assert.notEqual(run.status, 0);
    assert.ok(waitsSaid(run.stderr).every((left) => left <= 2), run.stderr);
    assert.match(run.stderr, /^apt's lock \S+\/lock is (still )?held by another process, 4 s after make deps began: run make deps again once it has ended/m);
    assert.match(run.stderr, /^scripts\/deps\/a\.sh failed \(exit code 1\)$/m);
  });

  // What apt 2.6 says when it cannot take dpkg's frontend lock: held by a process it names, by one
  // that let go before apt asked who held it, or still held when DPkg::Lock::Timeout has passed; or
  // a lock file it may not open (root that may not write /var/lib/dpkg), which no wait mends. The
  // lock is in a dpkg folder of the test's own, which no process holds, whoever holds the machine's
  // (the titles name the machine's, where apt names it).
  const inUse = (frontend) => `E: Unable to acquire the dpkg frontend lock (${frontend}), is another process using it?`;
  for (const { refusal, held } of [
    { refusal: (frontend) => [`E: Could not get lock ${frontend}. It is held by process 4321 (unattended-upgr)`, inUse(frontend)], held: true },
    { refusal: (frontend) => [`E: Could not get lock ${frontend} - open (11: Resource temporarily unavailable)`, inUse(frontend)], held: true },
    { refusal: (frontend) => [inUse(frontend)], held: true },
    { refusal: (frontend) => [`E: Could not open lock file ${frontend} - open (13: Permission denied)`, `E: Unable to acquire the dpkg frontend lock (${frontend}), are you root?`], held: false },
  ]) {
    test(`apt-get's "${refusal('/var/lib/dpkg/lock-frontend')[0]}" ${held ? 'is waited for' : 'fails at once with apt\'s own words'}`, () => {
      const frontend = join(scratch, 'dpkg/lock-frontend');
      markUpdated(1);
      writeFileSync(join(scratch, 'lock-refusal'), `${refusal(frontend).join('\n')}\n`);
      writeFileSync(join(scratch, 'held-install'), held ? '1' : 'always');
      const run = ensure(['nuvari-fake-package'], { env: { NUVARI_APT_LOCK_SECONDS: '60' } });
      if (held) {
        assert.equal(run.status, 0, run.stderr);
        assert.deepEqual(run.calls, ['install', 'install']);
        assert.match(run.stderr, new RegExp(`^apt's lock ${frontend} is held by another process: waiting for it, .* at most$`, 'm'));
      } else {
        assert.notEqual(run.status, 0);
        assert.deepEqual(waitsSaid(run.stderr), [], `no wait:\n${run.stderr}`);
        assert.ok(run.stderr.includes(`${refusal(frontend).join('\n')}\n`), `apt's own words:\n${run.stderr}`);
        assert.deepEqual(run.calls, ['install', 'update', 'install']);
      }
    });
  }

  // apt-get itself run by an account that may not open dpkg's lock file, as root may not where
  // /var/lib/dpkg cannot be written: here the test's own dpkg folder, root's.
  test('apt-get that cannot open dpkg\'s lock file fails at once and shows why', { skip: process.getuid() !== 0 && 'needs root: runs apt-get as another account' }, () => {
    useRealAptGet();
    markUpdated(1);
    spawnSync('chown', ['-R', '65534:65534', scratch]);
    spawnSync('chown', ['-R', '0:0', join(scratch, 'dpkg')]);
    const run = ensure([INSTALLED_PACKAGE], { wrap: AS_ANOTHER_ACCOUNT, env: { NUVARI_APT_LOCK_SECONDS: '60' } });
    assert.notEqual(run.status, 0);
    assert.deepEqual(waitsSaid(run.stderr), [], `no wait:\n${run.stderr}`);
    const frontend = DPKG_LOCKS()[0];
    assert.match(run.stderr, new RegExp(`^E: Could not open lock file ${frontend} - open \\(13: Permission denied\\)\nE: Unable to acquire the dpkg frontend lock \\(${frontend}\\), are you root\\?$`, 'm'));
  });

  // Another make deps of this user, in another clone, holds apt_ensure's lock: it lets go once the
  // wait has been said to go on, or holds it longer than the wait. npm_ensure looks for npm under
  // the same lock. A holder this user may not read (a sudo of this user's, with the user's cache
  // folder) is root's, the user another account. The deadline is fixed as make deps fixes it before
  // its parts start, and each line said is stamped with the second it was read in: what is said to be
  // left of the wait lies between what was left when the scripts started and when it was read,
  // however slowly a loaded machine gets there.
  for (const { call, passes, unreadable = false } of [
    { call: 'apt_ensure', passes: true },
    { call: 'apt_ensure', passes: false },
    { call: 'npm_ensure', passes: false },
    { call: 'apt_ensure', passes: false, unreadable: true },
  ]) {
    test(`${call} waiting for another make deps of this user${unreadable ? ' whose process it may not read' : ''} ${passes ? 'says so, and goes on once it has ended' : 'gives up at the deadline and says why'}`, { skip: unreadable && process.getuid() !== 0 && 'needs root: holds the lock as root for another account' }, async () => {
      markUpdated(1);
      reportEvery(1);
      const lock = join(cache, 'nuvari/apt.lock');
      const other = join(scratch, 'other-clone');
      const said = join(scratch, 'said');
      const wait = passes ? 60 : 10;
      const holder = await holdOwnLock(lock, other, wait + 10, passes ? said : '');
      if (unreadable) spawnSync('chown', ['-R', '65534:65534', scratch]);
      const deadline = Math.floor(Date.now() / 1000) + wait;
      let run;
      try {
        run = ensure(['nuvari-fake-package'], { call, before: `exec 2> >(tee "${said}" >&2)`, env: { NUVARI_APT_LOCK_SECONDS: String(wait), NUVARI_APT_LOCK_DEADLINE: String(deadline) }, wrap: unreadable ? AS_ANOTHER_ACCOUNT : [] });
      } finally {
        holder.stop();
        await holder.ended;
      }
      const holderSaid = unreadable ? 'another process' : `process ${holder.pid} (bash) in ${other}`;
      const waiting = `the lock ${lock} of this user's make deps is held by ${holderSaid}`;
      const told = run.lines.filter(({ line }) => line.startsWith(`${waiting}: waiting for it, `));
      assert.equal(told.length, 1, `said once what it waits for and who holds it:\n${run.stderr}`);
      const [{ read, line }] = told;
      const [left] = waitsSaid(line);
      assert.ok(left <= wait && left >= deadline - read, `${wait} s from the start, ${deadline - read} s from when it was read: ${line}`);
      if (passes) {
        assert.equal(run.status, 0, run.stderr);
        assert.match(run.stderr, /^the lock \S+ of this user's make deps is still held by process \d+ \(bash\) in \S+: waited \d+ s so far, \d+ s more at most$/m);
        assert.deepEqual(run.calls, ['install']);
      } else {
        assert.notEqual(run.status, 0);
        const ranOut = `the lock ${lock} of this user's make deps is still held by ${holderSaid}, ${wait} s after make deps began: run make deps again once it has ended (NUVARI_APT_LOCK_SECONDS sets the wait)\n`;
        assert.equal(run.stderr.split(ranOut).length, 2, `said once that the wait has run out:\n${run.stderr}`);
        assert.deepEqual(run.calls, []);
      }
    });
  }

  // One part installs longer than the wait for locks: the other part of the same make deps waits
  // for it without a word, and is not given up.
  test('the parts of one make deps wait for each other\'s install without a word and without the deadline', () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'installing-seconds'), '4');
    const run = ensure(['nuvari-fake-package'], { parts: 2, env: { NUVARI_APT_LOCK_SECONDS: '2' } });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(ownLines(run.stderr), '');
    assert.deepEqual(run.calls, ['install']);
  });

  // make deps stopped as a terminal's Ctrl+C stops it (INT to its whole process group), or as a
  // service manager or `kill` does (TERM, or HUP, to it alone), while a part waits for apt's lock
  // and another for that part, while dpkg works on a part's install, or between apt-get's two dpkg
  // passes (unpacking, then configuring), run as root or as a user through sudo (as root, another
  // account; else, as root in a user namespace); a third part waits for a background job of its own,
  // whose name holds a space (as npm's "npm ci"). The lock is let go once make deps has ended. A
  // Ctrl+C that spares apt-get and the sudo above it leaves the INT they get to make deps's stop alone,
  // so that a stop that sends none fails. A hang-up that closed the terminal, which its shell passes
  // on to make's whole group (and so to apt-get: as root in that group, else relayed by sudo; apt
  // ignores it while dpkg runs), leaves what make deps says once stopped nowhere to go: the terminal
  // refuses it, here /dev/full, whose writes fail as a hung-up terminal's do, without a signal. With
  // `make deps 2>&1 | tee log`, the same stop ends the tee, and what make deps says meets a pipe
  // with no reader. Each row waits for its moment, and dpkg or apt-get holds it, for as long as a
  // loaded machine takes: dpkg until the stop's INT has reached apt-get, apt-get between its passes
  // until make deps has ended (a stop that does not end it never ends). While a part waits for the
  // lock, an unattended upgrade's package is unconfigured already: the stop names none.
  const DEPS_PARTS = {
    a: '. scripts/lib/apt.sh\napt_ensure nuvari-fake-package\necho "part a: done"',
    b: '. scripts/lib/apt.sh\napt_ensure nuvari-other-package\necho "part b: done"',
    c: 'printf "#!/bin/sh\\nsleep 60\\necho late\\n" >"$FAKE_APT/a job"\nchmod +x "$FAKE_APT/a job"\n"$FAKE_APT/a job" &\nwait',
  };
  const STOPPED = 'make deps stopped: waiting for apt to finish its current step, which dpkg must not be cut off in';
  const AS_ROOT = process.getuid() === 0 ? [] : ['unshare', '--map-root-user'];
  const THROUGH_SUDO = process.getuid() === 0 ? AS_ANOTHER_ACCOUNT : [];
  // SIGNAL to each process of the process group GROUP whose command `spare` does not name.
  function signalGroupBut(group, signal, spare) {
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      try {
        const [, command, after] = /^\d+ \((.*)\) (.*)$/s.exec(readFileSync(`/proc/${pid}/stat`, 'latin1'));
        if (Number(after.split(' ')[2]) === group && !spare.includes(command)) process.kill(Number(pid), signal);
      } catch {
        // Ended meanwhile.
      }
    }
  }
  const noted = (file) => existsSync(join(scratch, file)) ? readFileSync(join(scratch, file), 'utf8').trim().split('\n') : [];
  // Makes the scratch folder another account's where `wrap` runs the scripts as that account.
  const ownScratch = (wrap) => wrap === AS_ANOTHER_ACCOUNT && spawnSync('chown', ['-R', '65534:65534', scratch]);
  const DPKG_AT_WORK = () => existsSync(join(scratch, 'installing'));
  // Until `done` holds, or make deps (`child`) has ended, which fails: however slowly a loaded
  // machine gets there.
  async function until(done, child, run, what) {
    for (; !done(); await sleep(100)) assert.ok(child.exitCode === null && child.signalCode === null, `make deps ended before ${what}:\n${run.stdout}${run.stderr}`);
  }
  // dpkg at work in its STEP (--unpack or --configure) until the stop's INT has reached apt-get,
  // however long that takes: then it finishes.
  const holdDpkg = (step) => writeFileSync(join(scratch, 'hold-dpkg'), step);
  const releaseDpkgOnInt = (child, run) => until(() => noted('apt-get-signals').includes('INT'), child, run, 'apt-get got INT').then(() => rmSync(join(scratch, 'hold-dpkg'), { force: true }));
  for (const { stop, signal, deliver, output = 'read', moments = ['lock', 'dpkg', 'passes'] } of [
    { stop: 'Ctrl+C', signal: 'SIGINT', deliver: 'group' },
    { stop: 'a Ctrl+C that spares apt-get and its sudo', signal: 'SIGINT', deliver: 'spare' },
    { stop: 'TERM', signal: 'SIGTERM', deliver: 'alone' },
    { stop: 'a hang-up', signal: 'SIGHUP', deliver: 'alone', moments: ['lock', 'dpkg'] },
    { stop: 'a hang-up of its whole group', signal: 'SIGHUP', deliver: 'group', moments: ['passes'] },
    { stop: 'a hang-up that closed its terminal', signal: 'SIGHUP', deliver: 'group', output: 'refused', moments: ['dpkg', 'passes'] },
    { stop: 'a Ctrl+C that spares apt-get and its sudo, its output piped to a tee that the Ctrl+C ends', signal: 'SIGINT', deliver: 'spare', output: 'ended', moments: ['dpkg'] },
    { stop: 'a hang-up that closed its terminal, its output piped to a tee that the hang-up ends', signal: 'SIGHUP', deliver: 'group', output: 'ended', moments: ['dpkg'] },
  ]) {
    for (const { moment, reached, wrap = [], sudo = false } of [
      { moment: 'lock', reached: (run) => /so far/.test(run.stderr) },
      { moment: 'dpkg', reached: DPKG_AT_WORK, wrap: AS_ROOT },
      { moment: 'dpkg', reached: DPKG_AT_WORK, wrap: THROUGH_SUDO, sudo: true },
      { moment: 'passes', reached: () => existsSync(join(scratch, 'between-passes')), wrap: AS_ROOT },
      { moment: 'passes', reached: () => existsSync(join(scratch, 'between-passes')), wrap: THROUGH_SUDO, sudo: true },
    ].filter((row) => moments.includes(row.moment))) {
      const when = { lock: 'while a part waits for apt\'s lock', dpkg: 'while dpkg works', passes: 'between two dpkg passes' }[moment] + (moment === 'lock' ? '' : sudo ? ', through sudo' : ', as root');
      const outcome = { lock: ', naming none of what another dpkg left unconfigured', dpkg: ' once dpkg has ended, never signalled', passes: ' once apt-get has ended, saying how to configure what it unpacked' }[moment];
      test(`make deps stopped by ${stop} ${when} ends everything it started${outcome}, and nothing speaks or installs afterwards`, { timeout: 300_000 }, async () => {
        markUpdated(1);
        reportEvery(1);
        // While a part waits for the lock, another process's dpkg (an unattended upgrade's) has left
        // a package unconfigured; between the passes, apt-get waits until make deps has ended.
        if (moment === 'lock') {
          writeFileSync(join(scratch, 'held-install'), 'always');
          writeFileSync(join(scratch, 'dpkg-status'), 'nuvari-unattended unpacked\n');
        } else if (moment === 'dpkg') {
          holdDpkg('--configure');
        } else {
          writeFileSync(join(scratch, 'hold-between-passes'), '');
        }
        ownScratch(wrap);
        const refused = output === 'refused' && openSync('/dev/full', 'w');
        const { child, run } = startInstallDeps(DEPS_PARTS, { env: { NUVARI_APT_LOCK_SECONDS: '60' }, wrap, stderr: refused || 'pipe', tee: output === 'ended' });
        if (refused) closeSync(refused);
        const exited = once(child, 'exit');
        try {
          await until(() => reached(run), child, run, 'it got there');
          const beforeSignal = run.stderr.length;
          if (deliver === 'alone') process.kill(child.pid, signal);
          else if (deliver === 'group') process.kill(-child.pid, signal);
          else signalGroupBut(child.pid, signal, ['apt-get', 'sudo']);
          if (moment === 'dpkg') await releaseDpkgOnInt(child, run);
          const [, endedBy] = await exited;
          // What the scripts say after the signal, beside apt's progress, which they may still be
          // showing as they read it.
          const said = ownLines(run.stderr.slice(beforeSignal));
          const atEnd = { ...run, calls: calls(), left: processesLeft() };
          rmSync(join(scratch, 'hold-between-passes'), { force: true });
          await sleep(3000);
          assert.deepEqual(atEnd.left, [], 'every process of make deps has ended when it ends');
          assert.deepEqual(processesLeft(), []);
          assert.deepEqual({ stdout: run.stdout, stderr: run.stderr }, { stdout: atEnd.stdout, stderr: atEnd.stderr }, 'nothing said after make deps ended');
          assert.deepEqual(calls(), atEnd.calls, 'no apt-get after make deps ended');
          assert.equal(endedBy, signal);
          if (moment === 'lock') {
            // A stop that finds apt-get trying the lock says that it waits for it.
            assert.match(said.replace(`${STOPPED}\n`, ''), /^(apt's lock .*\n)*$/, 'make deps says nothing of its own once stopped');
            assert.equal(existsSync(join(scratch, 'installed')), false, 'nothing installed');
            return;
          }
          assert.deepEqual(noted('dpkg-signals'), [], 'dpkg never signalled');
          const [packages] = readFileSync(join(scratch, 'dpkg-status'), 'utf8').trim().split(' ');
          // The INT of make deps's stop, beside what the stop itself brought: a hang-up of the whole
          // group reaches apt-get, as root or through sudo without a terminal (in sudo's group), and
          // sudo, which relays it; a Ctrl+C of the group, INT. Between the passes, the stop of the
          // whole group ends apt-get at once, and sudo with it, which may be gone before the INT.
          const hungUp = deliver === 'group' && signal === 'SIGHUP' ? ['HUP'] : [];
          const sudoGot = sudo ? [...hungUp, 'INT'] : [];
          const aptGot = moment === 'passes' ? [] : [...hungUp, 'INT'];
          const merged = deliver === 'group' ? (list) => [...new Set(list)].sort() : (list) => list.sort();
          const sudoSaw = merged(noted('sudo-signals'));
          const sudoCould = moment === 'passes' && deliver === 'group' && hungUp.length ? [sudoGot, hungUp] : [sudoGot];
          assert.ok(sudoCould.some((could) => could.join() === sudoSaw.join()), `sudo stopped by INT, beside the stop itself: [${sudoSaw}] where [${sudoGot}]`);
          assert.deepEqual(merged(noted('apt-get-signals')), aptGot, 'apt-get stopped by INT, beside the stop itself');
          if (moment === 'dpkg') {
            assert.equal(readFileSync(join(scratch, 'dpkg-status'), 'utf8'), `${packages} installed\n`, 'installed whole');
            assert.equal(readFileSync(join(scratch, 'installed'), 'utf8'), `${packages}\n`, 'nothing else installed');
            if (output === 'read') {
              assert.equal(said.split('\n').filter((line) => line === STOPPED).length, 1, `make deps says once that it waits for apt:\n${said}`);
              assert.match(said.replaceAll(`${STOPPED}\n`, ''), /^(apt's lock .*\n)*$/, 'make deps says nothing else of its own once stopped');
            }
          } else {
            assert.equal(readFileSync(join(scratch, 'dpkg-status'), 'utf8'), `${packages} unpacked\n`, 'unpacked, and never configured');
            assert.deepEqual(noted('dpkg-passes'), [`--unpack ${packages}`], 'no pass after the stop');
            assert.equal(existsSync(join(scratch, 'installed')), false, 'nothing installed');
            if (output === 'read') {
              const configure = `apt-get ended before dpkg had configured what it unpacked (${packages}): \`${sudo ? 'sudo ' : ''}dpkg --configure -a\` configures it`;
              assert.deepEqual(said.split('\n').filter((line) => line.startsWith('apt-get ended')), [configure], said);
            }
          }
        } finally {
          for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
        }
      });
    }
  }

  // A second Ctrl+C while make deps waits for dpkg is answered: dpkg is still at work, and make deps
  // goes on waiting for it.
  for (const { as, wrap, sudo } of [{ as: 'as root', wrap: AS_ROOT, sudo: false }, { as: 'through sudo', wrap: THROUGH_SUDO, sudo: true }]) {
    test(`a second Ctrl+C while a stopped make deps waits for dpkg, ${as}, says that dpkg is still at work and changes nothing`, { timeout: 300_000 }, async () => {
      markUpdated(1);
      holdDpkg('--configure');
      ownScratch(wrap);
      const { child, run } = startInstallDeps(DEPS_PARTS, { env: { NUVARI_APT_LOCK_SECONDS: '60' }, wrap });
      const exited = once(child, 'exit');
      const still = () => run.stderr.split('\n').filter((line) => line.startsWith('make deps stopped: dpkg is still at work'));
      try {
        await until(DPKG_AT_WORK, child, run, 'dpkg began');
        process.kill(-child.pid, 'SIGINT');
        await until(() => run.stderr.includes(STOPPED), child, run, 'it said it waits');
        process.kill(-child.pid, 'SIGINT');
        await until(() => still().length > 0, child, run, 'it said dpkg is still at work');
        rmSync(join(scratch, 'hold-dpkg'));
        const [, endedBy] = await exited;
        assert.equal(endedBy, 'SIGINT');
        assert.deepEqual(still(), ['make deps stopped: dpkg is still at work in apt\'s current step, which make deps waits for; cut off, dpkg would leave packages half installed'], run.stderr);
        assert.ok(run.stderr.indexOf(STOPPED) < run.stderr.indexOf(still()[0]), run.stderr);
        assert.deepEqual(noted('dpkg-signals'), [], 'dpkg never signalled');
        assert.match(readFileSync(join(scratch, 'dpkg-status'), 'utf8'), /^\S+ installed\n$/, 'installed whole');
        assert.deepEqual(processesLeft(), []);
        assert.ok(noted(sudo ? 'sudo-signals' : 'apt-get-signals').every((got) => got === 'INT'), 'INT alone');
      } finally {
        for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
      }
    });
  }

  // dpkg's step outlasts the time the stop gives what outlives its TERM (stop_seconds, 10 s): the stop
  // waits for it all the same, and names nothing. dpkg is held until the test has seen apt-get's INT
  // and then 15 s more, so that a stop that waited only 10 s ends first.
  test('make deps stopped by TERM while dpkg works longer than it waits for what outlives its TERM waits for dpkg, and names nothing', { timeout: 300_000 }, async () => {
    markUpdated(1);
    holdDpkg('--configure');
    const { child, run } = startInstallDeps(DEPS_PARTS, { env: { NUVARI_APT_LOCK_SECONDS: '60' }, wrap: AS_ROOT });
    const exited = once(child, 'exit');
    try {
      await until(DPKG_AT_WORK, child, run, 'dpkg began');
      process.kill(child.pid, 'SIGTERM');
      await until(() => noted('apt-get-signals').includes('INT'), child, run, 'apt-get got INT');
      await sleep(15_000);
      const runningWhenDpkgEnded = child.exitCode === null && child.signalCode === null;
      rmSync(join(scratch, 'hold-dpkg'));
      const [, endedBy] = await exited;
      assert.ok(runningWhenDpkgEnded, `make deps ended while dpkg was still at work:\n${run.stderr}`);
      assert.equal(endedBy, 'SIGTERM');
      assert.doesNotMatch(run.stderr, /leaving running/);
      assert.match(readFileSync(join(scratch, 'dpkg-status'), 'utf8'), /^\S+ installed\n$/, 'installed whole');
      assert.deepEqual(noted('dpkg-signals'), [], 'dpkg never signalled');
      assert.deepEqual(processesLeft(), []);
    } finally {
      for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
    }
  });

  // An INT that reaches apt-get alone while dpkg works (another terminal's `kill`; a sudo that took
  // the terminal's Ctrl+C for it): apt lets dpkg finish, says that it was interrupted, and that is
  // a stop of make deps, whole: no update, no second install, no part goes on.
  // make deps run as a background job of a script starts with INT ignored, as bash starts it: the
  // INT that apt-get's part passes on stops it all the same (the script sees it end by INT).
  for (const { as, wrap, job = false } of [
    { as: 'as root', wrap: AS_ROOT },
    { as: 'through sudo', wrap: THROUGH_SUDO },
    { as: 'as root, make deps a background job of a script', wrap: [...AS_ROOT, 'bash', '-c', '"$@" & wait $!', 'script'], job: true },
  ]) {
    test(`an INT that reaches apt-get alone while dpkg works, ${as}, stops make deps whole once dpkg has ended`, { timeout: 300_000 }, async () => {
      markUpdated(1);
      holdDpkg('--configure');
      ownScratch(wrap);
      const { child, run } = startInstallDeps(DEPS_PARTS, { env: { NUVARI_APT_LOCK_SECONDS: '60' }, wrap });
      const exited = once(child, 'exit');
      try {
        await until(DPKG_AT_WORK, child, run, 'dpkg began');
        spawnSync('pkill', ['-INT', '-x', '-s', String(child.pid), 'apt-get']);
        await releaseDpkgOnInt(child, run);
        const ended = await exited;
        assert.deepEqual(ended, job ? [130, null] : [null, 'SIGINT'], run.stderr);
        assert.deepEqual(calls(), ['install'], 'no update, no second install');
        assert.doesNotMatch(run.stdout, /done/, 'no part goes on');
        assert.doesNotMatch(run.stderr, /failed/);
        assert.match(readFileSync(join(scratch, 'dpkg-status'), 'utf8'), /^\S+ installed\n$/, 'installed whole');
        assert.deepEqual(noted('dpkg-signals'), [], 'dpkg never signalled');
        assert.deepEqual(processesLeft(), []);
      } finally {
        for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
      }
    });
  }

  // What apt-get will install, and how far it has got, under make deps while dpkg sets up a package
  // with a slow maintainer script: said while dpkg is still at work on it. In a pipe, as plain
  // lines, one for the package set up; on a terminal (a pseudo-terminal of script(1)'s), as one line
  // that is rewritten as apt goes, and never ended, since it is cleared for what follows.
  for (const output of ['a pipe', 'a terminal']) {
    test(`make deps says what apt-get will install, and how far it has got while dpkg sets up a package, on ${output}`, { timeout: 300_000 }, async () => {
      markUpdated(1);
      holdDpkg('--configure');
      const part = { a: '. scripts/lib/apt.sh\napt_ensure nuvari-fake-package\necho "part a: done"' };
      let child;
      let run;
      if (output === 'a pipe') {
        ({ child, run } = startInstallDeps(part, { env: { NUVARI_APT_LOCK_SECONDS: '60' } }));
      } else {
        copyInstallDeps(part);
        child = spawn('script', ['-qfec', `bash '${join(scratch, 'scripts/install-deps.sh')}'`, '/dev/null'], { env: environment({ SHELL: '/bin/bash', NUVARI_APT_LOCK_SECONDS: '60' }), stdio: ['pipe', 'pipe', 'pipe'], detached: true });
        run = { stdout: '', stderr: '' };
        for (const stream of ['stdout', 'stderr']) child[stream].on('data', (chunk) => { run[stream] += chunk; });
      }
      const said = () => output === 'a pipe' ? run.stderr : run.stdout;
      const exited = once(child, 'exit');
      try {
        await until(() => said().includes('apt-get: 60% Configuring nuvari-fake-package (amd64)'), child, run, 'it said that dpkg sets up the package');
        const whileHeld = said();
        assert.ok(existsSync(join(scratch, 'hold-dpkg')), 'dpkg is still at work');
        rmSync(join(scratch, 'hold-dpkg'));
        assert.deepEqual(await exited, [0, null], said());
        const plan = 'The following NEW packages will be installed:\n  nuvari-fake-package\nNeed to get 784 B of archives.\n';
        if (output === 'a pipe') {
          assert.ok(whileHeld.startsWith(plan), whileHeld);
          assert.match(whileHeld, /^apt-get: 60% Configuring nuvari-fake-package \(amd64\)$/m);
          assert.equal(said().split('\n').filter((line) => line === 'apt-get: 80% Installed nuvari-fake-package (amd64)').length, 1, `one line for the package set up:\n${said()}`);
          assert.doesNotMatch(said(), /\r|\x1b/);
        } else {
          assert.ok(said().replaceAll('\r\x1b[K', '').replaceAll('\r\n', '\n').includes(plan), said());
          const drawn = [...said().matchAll(/\r\x1b\[K(apt-get: \d+% [^\r\n\x1b]*)/g)].map(([, line]) => line);
          assert.ok(new Set(drawn).size >= 2 && drawn.includes('apt-get: 60% Configuring nuvari-fake-package (amd64)'), `one line that moves:\n${JSON.stringify(said())}`);
          assert.doesNotMatch(said(), /apt-get: \d+%[^\r\n]*\r?\n/, 'never a line of its own');
          assert.match(said(), /part a: done/);
        }
      } finally {
        child.stdin?.end();
        for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
      }
    });
  }

  // apt-get killed while dpkg works (the OOM killer's KILL, a crash's ABRT): no stop, but a failure
  // of its part, which says so with the signal's name and what dpkg left unconfigured; the other
  // part goes on and installs, and make deps ends as a failure does, with nothing of it left
  // running or in the temporary folder. The killed apt-get is not tried again.
  for (const { signal, as, wrap } of [{ signal: 'KILL', as: 'as root', wrap: AS_ROOT }, { signal: 'ABRT', as: 'through sudo', wrap: THROUGH_SUDO }]) {
    test(`apt-get ended by SIG${signal} while dpkg works, ${as}, fails make deps, which says so and leaves nothing behind`, { timeout: 300_000 }, async () => {
      markUpdated(1);
      holdDpkg('--configure');
      ownScratch(wrap);
      const { child, run } = startInstallDeps({ a: DEPS_PARTS.a, b: DEPS_PARTS.b }, { env: { NUVARI_APT_LOCK_SECONDS: '60' }, wrap });
      const exited = once(child, 'exit');
      try {
        await until(DPKG_AT_WORK, child, run, 'dpkg began');
        const [killed] = readFileSync(join(scratch, 'dpkg-status'), 'utf8').trim().split(' ');
        spawnSync('pkill', [`-${signal}`, '-x', '-s', String(child.pid), 'apt-get']);
        rmSync(join(scratch, 'hold-dpkg'));
        const ended = await exited;
        const left = processesLeft();
        assert.deepEqual(ended, [1, null], run.stderr);
        const part = killed === 'nuvari-fake-package' ? 'a' : 'b';
        assert.match(run.stdout, new RegExp(`^apt-get install ended by SIG${signal}$`, 'm'), 'said with the part\'s output');
        assert.match(run.stderr, new RegExp(`^scripts/deps/${part}\\.sh failed \\(exit code 1\\)$`, 'm'));
        assert.ok(run.stderr.includes(`apt-get ended before dpkg had configured what it unpacked (${killed}): \`${wrap === THROUGH_SUDO ? 'sudo ' : ''}dpkg --configure -a\` configures it\n`), run.stderr);
        assert.match(run.stdout, new RegExp(`part ${part === 'a' ? 'b' : 'a'}: done`), 'the other part goes on');
        assert.deepEqual(calls(), ['install', 'install'], 'the killed install not tried again');
        assert.deepEqual(left, [], 'nothing of make deps left running');
        assert.deepEqual(readdirSync(join(scratch, 'tmp')), [], 'nothing of make deps left in the temporary folder');
      } finally {
        for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
      }
    });
  }

  // A part's apt_ensure that outlives make deps, which has removed its folder (here a part's job
  // that the part left running), and is stopped there: it writes nothing where that folder was,
  // though another account has made a folder of that name again, and so signals nothing.
  test('a part left running after make deps has removed its folder writes nothing there once stopped', { timeout: 300_000 }, async () => {
    markUpdated(1);
    holdDpkg('--configure');
    const part = 'ls -d "$TMPDIR"/*/ >"$FAKE_APT/run-folder"\nenv --default-signal=INT bash -c \'. scripts/lib/apt.sh && apt_ensure nuvari-fake-package\' &';
    const { child, run } = startInstallDeps({ a: part }, { env: { NUVARI_APT_LOCK_SECONDS: '60' }, wrap: AS_ROOT });
    try {
      assert.deepEqual(await once(child, 'exit'), [0, null], run.stderr);
      const folder = readFileSync(join(scratch, 'run-folder'), 'utf8').trim();
      assert.equal(existsSync(folder), false, 'make deps removed its folder');
      mkdirSync(folder);
      for (; !DPKG_AT_WORK(); await sleep(100));
      spawnSync('pkill', ['-INT', '-x', '-s', String(child.pid), 'apt-get']);
      for (; !noted('apt-get-signals').includes('INT'); await sleep(100));
      rmSync(join(scratch, 'hold-dpkg'));
      for (; processesLeft().length; await sleep(100));
      assert.deepEqual(readdirSync(folder), [], 'nothing written there');
    } finally {
      for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
    }
  });

  // What the stop says of dpkg rests on dpkg's state before apt-get began and after it ended, both
  // read whole, and on dpkg's lock: an INT during an unpacking pass, which apt lets end before it
  // ends itself without another unpacking pass, leaves the first package unpacked and says so. What
  // an unattended upgrade's dpkg left is never named: one that left its package unconfigured before,
  // or while apt-get waited for dpkg's lock; nor is anything when the read before apt-get was cut
  // off by the stop (apt-get never began) or failed, or another process holds dpkg's lock once
  // apt-get has ended, where dpkg may have left packages unconfigured, but which is unknown.
  const MAY = 'apt-get ended, and dpkg may have left packages unconfigured: once no other process holds dpkg\'s lock, `dpkg --configure -a` configures them';
  const betweenPasses = () => existsSync(join(scratch, 'between-passes'));
  for (const { while: during, packages = ['nuvari-fake-package'], hold, reached, meanwhile = async () => {}, release = false, said, apt = true, passes = [] } of [
    { while: 'while dpkg unpacks the first of two packages', packages: ['nuvari-first', 'nuvari-second'], hold: () => holdDpkg('--unpack'), reached: DPKG_AT_WORK, release: true, said: 'apt-get ended before dpkg had configured what it unpacked (nuvari-first): `dpkg --configure -a` configures it', passes: ['--unpack nuvari-first'] },
    { while: 'while apt-get waits for dpkg\'s lock that an unattended upgrade holds, whose dpkg leaves a package half installed meanwhile', hold: () => writeFileSync(join(scratch, 'held-install'), 'waiting'), reached: () => existsSync(join(scratch, 'waiting-for-lock')), meanwhile: async () => appendFileSync(join(scratch, 'dpkg-status'), 'nuvari-upgraded half-installed\n') },
    { while: 'while dpkg\'s state is read before apt-get begins', hold: () => writeFileSync(join(scratch, 'hold-dpkg-query'), ''), reached: () => existsSync(join(scratch, 'querying')), apt: false },
    { while: 'between two dpkg passes, dpkg\'s state unread before apt-get began', hold: () => ['hold-between-passes', 'failing-dpkg-query'].forEach((file) => writeFileSync(join(scratch, file), '1')), reached: betweenPasses, said: MAY, passes: ['--unpack nuvari-fake-package'] },
    { while: 'between two dpkg passes, dpkg\'s lock taken by another process once apt-get has ended', hold: () => writeFileSync(join(scratch, 'hold-between-passes'), ''), reached: betweenPasses, meanwhile: () => holdLocks([join(scratch, 'dpkg/lock-frontend')], 300), said: MAY, passes: ['--unpack nuvari-fake-package'] },
  ]) {
    test(`make deps stopped by Ctrl+C ${during}, as root, names ${said && !said.startsWith('apt-get ended,') ? 'what this apt-get left unconfigured' : 'nothing another dpkg left unconfigured'}`, { timeout: 300_000 }, async () => {
      markUpdated(1);
      mkdirSync(join(scratch, 'dpkg'));
      hold();
      writeFileSync(join(scratch, 'dpkg-status'), 'nuvari-unattended unpacked\n');
      const { child, run } = startInstallDeps({ a: `. scripts/lib/apt.sh\napt_ensure ${packages.join(' ')}\necho "part a: done"` }, { env: { NUVARI_APT_LOCK_SECONDS: '60' }, wrap: AS_ROOT });
      const exited = once(child, 'exit');
      let other;
      try {
        await until(reached, child, run, 'it got there');
        other = await meanwhile();
        process.kill(-child.pid, 'SIGINT');
        rmSync(join(scratch, 'hold-dpkg-query'), { force: true });
        if (release) await releaseDpkgOnInt(child, run);
        const [, endedBy] = await exited;
        assert.equal(endedBy, 'SIGINT');
        assert.deepEqual(calls(), apt ? ['install'] : [], 'no update, no second install');
        assert.doesNotMatch(run.stdout, /part a: done/);
        assert.deepEqual(run.stderr.split('\n').filter((line) => line.startsWith('apt-get ended')), said ? [said] : [], run.stderr);
        assert.deepEqual(noted('dpkg-passes'), passes, 'no pass after the stop');
        assert.deepEqual(noted('dpkg-signals'), [], 'dpkg never signalled');
        assert.deepEqual(processesLeft(), []);
      } finally {
        other?.stop();
        for (const file of ['held-install', 'hold-between-passes', 'hold-dpkg-query']) rmSync(join(scratch, file), { force: true });
        for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
      }
    });
  }

  // A Ctrl+C typed at a terminal: a 0x03 that script(1) writes to the master of the pseudo-terminal
  // on which a shell runs a part, as a user may run one by hand, or make deps, as the terminal's
  // foreground, while dpkg works. The shell's input is the terminal, or /dev/null. A perl beside it
  // in that group, which system() has ignore INT, writes how the shell ended (a wait status) to
  // `ended`. Through sudo, the stand-in sudo has a controlling terminal: where its input is that
  // terminal, it takes the terminal in raw mode, as Debian's does with use_pty, and the keystroke
  // would reach apt-get alone. The Ctrl+C stops it all, whatever ended apt-get: no update, no second
  // install, nothing after it.
  for (const { runner, as, input } of [
    { runner: 'a part', as: 'as root', input: 'the terminal' },
    { runner: 'a part', as: 'through sudo', input: 'the terminal' },
    { runner: 'a part', as: 'as root', input: '/dev/null' },
    { runner: 'a part', as: 'through sudo', input: '/dev/null' },
    { runner: 'make deps', as: 'as root', input: 'the terminal' },
    { runner: 'make deps', as: 'through sudo', input: 'the terminal' },
  ]) {
    test(`a Ctrl+C typed at the terminal while dpkg works for ${runner} run there, ${as}, its input ${input}, stops it whole once dpkg has ended`, { timeout: 300_000 }, async () => {
      markUpdated(1);
      holdDpkg('--configure');
      const wrap = as === 'as root' ? AS_ROOT : THROUGH_SUDO;
      const shell = join(scratch, 'at-terminal.sh');
      if (runner === 'make deps') copyInstallDeps(DEPS_PARTS);
      const commands = runner === 'make deps' ? `bash '${join(scratch, 'scripts/install-deps.sh')}'` : '. "$APT_LIB/apt.sh"\napt_ensure nuvari-fake-package\necho "part: done"';
      writeFileSync(shell, `set -euo pipefail\n${input === '/dev/null' ? 'exec </dev/null\n' : ''}${commands}\n`);
      ownScratch(wrap);
      const ended = join(scratch, 'ended');
      const wrapper = `exec ${wrap.join(' ')} perl -e 'system(@ARGV); open(my $ended, ">", "${ended}") or die "$!"; print $ended "$?\\n"' bash '${shell}'`;
      const child = spawn('script', ['-qfec', wrapper, '/dev/null'], { env: environment({ SHELL: '/bin/bash', NUVARI_APT_LOCK_SECONDS: '60' }), stdio: ['pipe', 'pipe', 'pipe'], detached: true });
      const run = { stdout: '', stderr: '' };
      for (const stream of ['stdout', 'stderr']) child[stream].on('data', (chunk) => { run[stream] += chunk; });
      const exited = once(child, 'exit');
      try {
        await until(DPKG_AT_WORK, child, run, 'dpkg began');
        child.stdin.write('\x03');
        await releaseDpkgOnInt(child, run);
        await exited;
        assert.equal(readFileSync(ended, 'utf8'), '2\n', `ended by INT:\n${run.stdout}`);
        assert.deepEqual(calls(), ['install'], 'no update, no second install');
        assert.doesNotMatch(run.stdout, /done/, 'nothing after the stop');
        assert.deepEqual(noted('dpkg-signals'), [], 'dpkg never signalled');
        assert.match(readFileSync(join(scratch, 'dpkg-status'), 'utf8'), /^\S+ installed\n$/, 'installed whole');
        assert.deepEqual(processesLeft(), []);
      } finally {
        child.stdin.end();
        for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
      }
    });
  }

  // A maintainer script that starts a daemon as an init script does where no systemd runs: detached
  // from apt-get, it is no part of make deps, whose stop neither signals it nor waits for it, and it
  // does not carry the run's mark.
  test('make deps stopped while dpkg works, as root, neither signals nor waits for a daemon that a maintainer script started', { timeout: 300_000 }, async () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'installing-seconds'), '3');
    writeFileSync(join(scratch, 'daemon'), '');
    const { child, run } = startInstallDeps(DEPS_PARTS, { env: { NUVARI_APT_LOCK_SECONDS: '60' }, wrap: AS_ROOT });
    const exited = once(child, 'exit');
    let daemon;
    try {
      await until(() => existsSync(join(scratch, 'daemon-pid')), child, run, 'the daemon began');
      daemon = readFileSync(join(scratch, 'daemon-pid'), 'utf8').trim();
      process.kill(child.pid, 'SIGTERM');
      const [, endedBy] = await exited;
      assert.equal(endedBy, 'SIGTERM', run.stderr);
      assert.deepEqual(noted('daemon-signals'), [], 'the daemon never signalled');
      assert.ok(existsSync(`/proc/${daemon}`), 'the daemon still runs');
      const environment = readFileSync(`/proc/${daemon}/environ`, 'latin1').split('\0');
      assert.ok(!environment.some((variable) => variable.startsWith('NUVARI_DEPS_RUN=')), 'the daemon does not carry the run\'s mark');
      assert.match(readFileSync(join(scratch, 'dpkg-status'), 'utf8'), /^\S+ installed\n$/, 'installed whole');
      assert.doesNotMatch(run.stderr, /leaving running/, run.stderr);
    } finally {
      for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
    }
  });

  // A process of a part that outlives the TERM of make deps's stop is waited for a few seconds, then
  // named and left running: the stop ends.
  test('make deps stopped by TERM names a process of a part that outlives its TERM, and leaves it running', { timeout: 300_000 }, async () => {
    const parts = { d: 'bash -c \'trap "" TERM; echo $$ >"$FAKE_APT/stubborn-pid"; while :; do sleep 0.1; done\' &\nwait' };
    const { child, run } = startInstallDeps(parts);
    const exited = once(child, 'exit');
    try {
      await until(() => existsSync(join(scratch, 'stubborn-pid')), child, run, 'it got there');
      const stubborn = readFileSync(join(scratch, 'stubborn-pid'), 'utf8').trim();
      process.kill(child.pid, 'SIGTERM');
      const [, endedBy] = await exited;
      assert.equal(endedBy, 'SIGTERM');
      assert.match(run.stderr, new RegExp(`^make deps stopped, leaving running what has not ended 10 s after its TERM: (\\d+ \\(\\w+\\), )*${stubborn} \\(bash\\)(, \\d+ \\(\\w+\\))*$`, 'm'));
      assert.ok(existsSync(`/proc/${stubborn}`), 'left running');
    } finally {
      for (const left of processesLeft()) spawnSync('kill', ['-KILL', left.split(' ')[0]]);
    }
  });

  test('nothing is updated or installed when every package is there', () => {
    writeFileSync(join(scratch, 'installed'), 'nuvari-fake-package\n');
    const run = ensure(['nuvari-fake-package']);
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual(run.calls, []);
  });
});
