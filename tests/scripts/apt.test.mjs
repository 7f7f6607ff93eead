// make deps (scripts/install-deps.sh) with apt-get, dpkg, dpkg-query and sudo replaced by the
// stand-ins of fake_apt.mjs, or with apt-get itself on a dpkg folder of the test's own: one apt-get
// installs what every part names, first, its output shown whole as it comes, on a pipe and on a
// terminal, a maintainer script's failure with dpkg's words; it removes nothing, and a removal it
// would need stops it with the package named; the lists are updated when this user's last update
// is older than half a day, and again where apt could not fetch a package from a network source, or
// locate one before this run updated them, never where dpkg failed, the file lies on a file: source
// or the disk is full; another process's lock is waited for before apt-get, and again where it took
// the lock after the wait (apt says it could not get it), whatever device the kernel names for it,
// apt's archives lock too, said once, until one deadline,
// with how to go on; a stop (Ctrl+C, typed at a terminal too, TERM, HUP, QUIT) gives
// apt-get INT alone, lets dpkg finish, says what dpkg left unconfigured and ends make deps by that
// signal, with nothing begun afterwards; a killed apt-get is a failure; the parts' npm installs are
// not redone while node_modules is whole as npm ci left it from the same lock file. Each case runs a copy of the scripts
// in its scratch folder, a stand-in clone, whose apt and dpkg folders (APT_CONFIG, DPKG_ADMINDIR) are
// its own, never the machine's, and whose apt configuration reads nothing of the machine's /etc/apt.
import { spawn, spawnSync } from 'node:child_process';
import { closeSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, openSync, readdirSync, readFileSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { release, tmpdir } from 'node:os';
import { once } from 'node:events';
import { join } from 'node:path';
import { after, beforeEach, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { installFakeApt } from './fake_apt.mjs';
import { processStat, processesMarkedBy, runs } from './processes.mjs';

const scripts = fileURLToPath(new URL('../../scripts/', import.meta.url));
// apt-get itself, each call logged, on the test's apt configuration (APT_CONFIG: a dpkg folder,
// lock and status, package lists and caches in the scratch folder, no sources), dpkg told the
// folder: an install leaves a package that is installed already as it is, and the stand-in
// dpkg-query is told beforehand that it is installed.
const REAL_APT_GET = '#!/bin/sh\necho "$1" >>"$FAKE_APT/calls.log"\ncase $1 in update) ;; install) echo "nuvari-installed installed" >>"$FAKE_APT/dpkg-status" ;; *) exit 1 ;; esac\nexec /usr/bin/apt-get "$@" --no-upgrade';
const INSTALLED_PACKAGE = 'nuvari-installed';
const DPKG_STATUS = `Package: ${INSTALLED_PACKAGE}\nStatus: install ok installed\nMaintainer: nobody <nobody@example.invalid>\nArchitecture: all\nVersion: 1.0\nDescription: a package that the test's own dpkg status holds as installed\n`;
const AS_ANOTHER_ACCOUNT = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
const AS_ROOT = process.getuid() === 0 ? [] : ['unshare', '--map-root-user'];
const THROUGH_SUDO = process.getuid() === 0 ? AS_ANOTHER_ACCOUNT : [];
const STOPPED = 'make deps stopped: waiting for apt to finish its current step, which dpkg must not be cut off in';
const LOCK_SECONDS_REFUSED = (value) => `NUVARI_APT_LOCK_SECONDS is how many seconds (0 to 999999999) make deps waits for apt's lock, not '${value}'`;
// A part that names one package and says when its own install runs.
const PART = 'debian_packages=(nuvari-fake-package)\ninstall_part() { echo "part a: done"; }';

// Another process that takes the fcntl locks of its arguments after the first as apt and dpkg take
// them, in turn, says "held" once it holds them, keeps them as many seconds as the first says, and
// ends (the struct is 64-bit Linux's `struct flock`). Text for perl -e, with no single quote.
const HOLD_LOCKS = 'use Fcntl; my ($seconds, @paths) = @ARGV; my @held;\nfor my $path (@paths) { sysopen(my $file, $path, O_RDWR | O_CREAT, 0640) or die "$path: $!"; my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0); fcntl($file, F_SETLKW, $lock) or die "$path: $!"; push @held, $file }\n$| = 1; print "held\\n"; sleep $seconds;';
// HOLD_LOCKS on PATHS for SECONDS; resolves once it holds them. The holder ends with the test's
// process too, however that ends (a parent-death signal).
async function holdLocks(paths, seconds) {
  const holder = spawn('setpriv', ['--pdeathsig', 'KILL', 'perl', '-e', HOLD_LOCKS, String(seconds), ...paths], { stdio: ['ignore', 'pipe', 'inherit'] });
  const ended = once(holder, 'exit');
  await new Promise((resolve, reject) => {
    holder.stdout.on('data', resolve);
    ended.then(() => reject(new Error(`the lock holder ended before it held ${paths}`)));
  });
  return { pid: holder.pid, ended, stop: () => holder.kill() };
}

describe('make deps', () => {
  let scratch;
  beforeEach(() => {
    if (scratch) rmSync(scratch, { recursive: true, force: true });
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-apt-'));
    for (const folder of ['tmp', 'scripts/lib', 'scripts/deps', 'dpkg/updates', 'lists/partial', 'apt-cache/archives/partial', 'no-sources', 'etc-apt/apt.conf.d', 'etc-apt/preferences.d', 'apt-state', 'apt-log']) mkdirSync(join(scratch, folder), { recursive: true });
    for (const file of ['install-deps.sh', 'lib/apt.sh', 'lib/node_binaries.sh', 'lib/npm_packages.sh']) copyFileSync(join(scripts, file), join(scratch, 'scripts', file));
    writeFileSync(join(scratch, 'apt.conf'), [
      `Dir::State::status "${scratch}/dpkg/status";`, `Dir::State::lists "${scratch}/lists/";`, `Dir::Cache "${scratch}/apt-cache/";`,
      `Dir::State "${scratch}/apt-state/";`, `Dir::Log "${scratch}/apt-log/";`, `Dir::Etc "${scratch}/etc-apt/";`, 'Dir::Etc::SourceList "/dev/null";', `Dir::Etc::SourceParts "${scratch}/no-sources/";`,
      `DPkg::Options { "--admindir=${scratch}/dpkg"; "--log=/dev/null"; };`, '',
    ].join('\n'));
    installFakeApt(join(scratch, 'bin'));
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  // The environment of the scripts: the stand-ins first on the PATH, the test's apt and dpkg
  // folders, with `changes` (undefined: unset). NUVARI_TEST_RUN marks every process they start.
  // The make that runs the tests is no waiter of theirs: its NUVARI_APT_WAITERS is left out, so
  // that a stand-in apt step never holds a stopped make.
  function environment(changes) {
    const env = { ...process.env, NUVARI_APT_WAITERS: undefined, PATH: `${join(scratch, 'bin')}:${process.env.PATH}`, FAKE_APT: scratch, APT_CONFIG: join(scratch, 'apt.conf'), DPKG_ADMINDIR: join(scratch, 'dpkg'),
      XDG_CACHE_HOME: join(scratch, 'cache'), TMPDIR: join(scratch, 'tmp'), NUVARI_TEST_RUN: scratch, NUVARI_APT_LOCK_SECONDS: undefined, ...changes };
    for (const [name, value] of Object.entries(env)) if (value === undefined) delete env[name];
    return env;
  }
  // The text of the scratch folder's FILE, empty where there is none.
  const scratchText = (file) => existsSync(join(scratch, file)) ? readFileSync(join(scratch, file), 'utf8') : '';
  const noted = (file) => scratchText(file).trim().split('\n').filter(Boolean);
  const calls = () => noted('calls.log');
  const dpkgStatus = () => scratchText('dpkg-status');
  // The process number that the scratch folder's FILE holds, once it is whole, else null: a shell's
  // redirection makes the file before echo writes to it.
  const pidIn = (file) => /^\d+\n$/.exec(scratchText(file))?.[0].trim() ?? null;
  // "PID COMMAND" of each process the scripts started that is still there.
  function processesLeft() {
    return processesMarkedBy(scratch).flatMap((pid) => {
      const name = processStat(pid)?.name;
      return name === undefined ? [] : [`${pid} ${name}`];
    });
  }
  const killLeft = () => processesLeft().forEach((left) => spawnSync('kill', ['-KILL', left.split(' ')[0]]));
  function markUpdated(hoursAgo, cache = join(scratch, 'cache')) {
    mkdirSync(join(cache, 'nuvari'), { recursive: true });
    const marker = join(cache, 'nuvari/apt-updated');
    writeFileSync(marker, '');
    const when = new Date(Date.now() - hoursAgo * 3600_000);
    utimesSync(marker, when, when);
  }
  // The scratch folder another account's, but for the dpkg folder, root's as the machine's is.
  const asAnotherAccount = () => spawnSync('find', [scratch, '-path', join(scratch, 'dpkg'), '-prune', '-o', '-exec', 'chown', '65534:65534', '{}', '+']);
  function useRealAptGet() {
    writeFileSync(join(scratch, 'bin/apt-get'), `${REAL_APT_GET}\n`);
    writeFileSync(join(scratch, 'dpkg/status'), DPKG_STATUS);
  }

  // scripts/install-deps.sh of the scratch clone, whose scripts/deps/ holds `parts` (name: text),
  // through `wrap`, in a process group of its own as a terminal starts make. `stderr` is where its
  // standard error goes instead of a pipe (a descriptor); with `tee`, both go to a tee in that group,
  // as with `make deps 2>&1 | tee log`. `run` holds what it has written so far.
  function startDeps(parts, { env: changes = {}, wrap = [], stderr = 'pipe', tee = false } = {}) {
    for (const [name, text] of Object.entries(parts)) writeFileSync(join(scratch, 'scripts/deps', `${name}.sh`), `${text}\n`);
    if (wrap === AS_ANOTHER_ACCOUNT) asAnotherAccount();
    // tee with the effect of INT it has in a terminal's foreground: bash starts a process
    // substitution with INT ignored.
    const piped = tee ? ['bash', '-c', 'exec "$@" > >(exec env --default-signal=INT,QUIT tee) 2>&1', 'make'] : [];
    const [program, ...args] = [...wrap, ...piped, 'bash', join(scratch, 'scripts/install-deps.sh')];
    const child = spawn(program, args, { env: environment(changes), stdio: ['ignore', 'pipe', stderr], detached: true });
    const run = { stdout: '', stderr: '' };
    for (const stream of ['stdout', 'stderr']) child[stream]?.on('data', (chunk) => { run[stream] += chunk; });
    // How it ended, once what it wrote has been read: its output closes as it ends, unless a process
    // that it left behind holds it, for which 5 s will do.
    const closed = once(child, 'close');
    const exited = once(child, 'exit').then(async (ended) => {
      await Promise.race([closed, sleep(5_000)]);
      return ended;
    });
    return { child, run, exited };
  }
  async function deps(parts, options) {
    const { run, exited } = startDeps(parts, options);
    const [status, signal] = await exited;
    return { ...run, status, signal, calls: calls() };
  }
  // Until `done` holds, or make deps has ended, which fails: however slowly a loaded machine gets there.
  async function until(done, child, run, what) {
    for (; !done(); await sleep(100)) assert.ok(child.exitCode === null && child.signalCode === null, `make deps ended before ${what}:\n${run.stdout}${run.stderr}`);
  }

  // The lists are updated again, and the install tried once more, where apt's words on its error
  // output say that it could not fetch a package, whenever that happens, or could not locate one
  // while this run had not updated the lists; never where dpkg failed (whatever a DPkg::Post-Invoke
  // hook did to apt's archives folder, as the hook of Debian's container images empties it), or
  // where apt's archives folder is full, which no update mends: that error is shown once. An update
  // that reached no source (apt's W: lines, and 0) leaves the lists as not updated: the time of the
  // last update is not written.
  const RETRIES = / \(above\): updating the package lists and trying once more$/;
  const DPKG_FAILED = 'dpkg: error processing package nuvari-fake-package (--configure):';
  const UNLOCATED = 'E: Unable to locate package nuvari-fake-package';
  const ROW = { timeout: 120_000 };
  // make deps with apt's archives folder a full file system of its own (in a mount namespace).
  const IN_FULL_ARCHIVES = () => [...(process.getuid() === 0 ? [] : ['unshare', '--map-root-user']), 'unshare', '--mount', '--propagation', 'private',
    'bash', '-c', 'mount -t tmpfs -o size=4k tmpfs "$0" && head -c 4096 /dev/zero >"$0/full"; exec "$@"', join(scratch, 'apt-cache/archives')];
  for (const { lists, failing = 0, postinst = false, hook = false, unlisted = false, nowhere = false, unreachable = false, unmet = false, fileSource = false, full = false, wait, status = 0, expected } of [
    { lists: 'never updated', expected: ['update', 'install'] },
    { lists: 'updated an hour ago', expected: ['install'] },
    { lists: 'updated 13 hours ago', expected: ['update', 'install'] },
    { lists: 'updated an hour ago, a fetch that fails once', failing: 1, expected: ['install', 'update', 'install'] },
    { lists: 'updated an hour ago, a fetch that fails twice', failing: 2, status: 1, expected: ['install', 'update', 'install'] },
    { lists: 'updated an hour ago, a fetch that fails once after the lock\'s deadline', failing: 1, wait: '0', expected: ['install', 'update', 'install'] },
    { lists: 'never updated, a fetch that fails once', failing: 1, expected: ['update', 'install', 'update', 'install'] },
    { lists: 'updated an hour ago, a maintainer script that fails', postinst: true, status: 1, expected: ['install'] },
    { lists: 'updated an hour ago, a maintainer script that fails, its package on a file: source', postinst: true, fileSource: true, status: 1, expected: ['install'] },
    { lists: 'updated an hour ago, a maintainer script that fails and a DPkg::Post-Invoke hook that empties apt\'s archives folder', postinst: true, hook: true, status: 1, expected: ['install'] },
    { lists: 'updated an hour ago but emptied since, a package apt cannot locate', unlisted: true, expected: ['install', 'update', 'install'] },
    { lists: 'never updated, a package that no source holds', unlisted: true, nowhere: true, status: 1, expected: ['update', 'install'] },
    { lists: 'never updated, an update that reaches no source, a package apt cannot locate', unlisted: true, unreachable: true, status: 1, expected: ['update', 'install', 'update', 'install'] },
    { lists: 'updated an hour ago, apt\'s archives folder full', full: true, status: 1, expected: ['install'] },
    { lists: 'updated an hour ago, a package whose dependency no source holds', unmet: true, status: 1, expected: ['install'] },
  ]) {
    test(`with the lists ${lists}, make deps runs ${expected.join(', ')}`, ROW, async () => {
      const hours = lists.includes('an hour') ? 1 : lists.includes('13') ? 13 : undefined;
      if (hours) markUpdated(hours);
      if (failing) writeFileSync(join(scratch, 'failing-installs'), String(failing));
      if (postinst) writeFileSync(join(scratch, 'failing-postinst'), 'nuvari-fake-package');
      if (hook) writeFileSync(join(scratch, 'post-invoke'), `rm -f '${join(scratch, 'fetched')}' || true`);
      if (unlisted) writeFileSync(join(scratch, 'unlisted'), 'nuvari-fake-package');
      if (nowhere) writeFileSync(join(scratch, 'nowhere'), 'nuvari-fake-package');
      if (unreachable) writeFileSync(join(scratch, 'unreachable'), '');
      if (unmet) writeFileSync(join(scratch, 'unmet'), 'nuvari-fake-package');
      if (fileSource) writeFileSync(join(scratch, 'file-source'), 'nuvari-fake-package');
      if (full) writeFileSync(join(scratch, 'disk-full'), '');
      const run = await deps({ a: PART }, { env: { NUVARI_APT_LOCK_SECONDS: wait }, wrap: full ? IN_FULL_ARCHIVES() : [] });
      assert.equal(run.status, status, run.stderr);
      assert.deepEqual(run.calls, expected);
      assert.equal(/part a: done/.test(run.stdout), status === 0, 'the parts run only after the install has gone through');
      assert.equal(existsSync(join(scratch, 'cache/nuvari/apt-updated')), !unreachable, 'the time of the last update written where it reached its sources');
      if (hook) assert.ok(!existsSync(join(scratch, 'fetched')), 'the hook emptied apt\'s archives folder');
      const tried = expected.filter((call) => call === 'install').length;
      assert.deepEqual(run.stderr.split('\n').filter((line) => RETRIES.test(line)).length, tried - 1, run.stderr);
      assert.equal(run.stdout.split(/\r*\n/).filter((line) => line === DPKG_FAILED).length, postinst ? 1 : 0, run.stdout);
      assert.equal(run.stderr.split('\n').filter((line) => line.startsWith('E: Failed to fetch ')).length, Math.min(failing, tried), run.stderr);
      assert.equal(run.stderr.split('\n').filter((line) => line === UNLOCATED).length, unlisted ? (nowhere || unreachable ? tried : 1) : 0, run.stderr);
      assert.equal(run.stderr.split('\n').filter((line) => line.startsWith('E: You don\'t have enough free space')).length, full ? 1 : 0, run.stderr);
      assert.equal(run.stderr.split('\n').filter((line) => line === 'E: Unable to correct problems, you have held broken packages.').length, unmet ? 1 : 0, run.stderr);
      assert.doesNotMatch(run.stderr, unlisted ? /could not fetch/ : /could not locate/);
    });
  }

  // A home folder that cannot be written: this user's own made read-only, or, as root, root's as
  // seen by another account.
  for (const { without, home } of [
    { without: 'no HOME', home: () => ({ env: { HOME: undefined } }) },
    { without: 'a HOME it cannot write', home: () => {
      mkdirSync(join(scratch, 'home'), { mode: 0o555 });
      if (process.getuid() !== 0) return { env: { HOME: join(scratch, 'home') } };
      spawnSync('chown', ['-R', '65534:65534', scratch]);
      spawnSync('chown', ['0:0', join(scratch, 'home')]);
      return { wrap: AS_ANOTHER_ACCOUNT, env: { HOME: join(scratch, 'home') } };
    } },
  ]) {
    test(`with ${without}, the time of the last update is in the clone's build folder`, ROW, async () => {
      const { env, wrap } = home();
      const first = await deps({ a: PART }, { wrap, env: { ...env, XDG_CACHE_HOME: undefined } });
      assert.equal(first.status, 0, first.stderr);
      assert.ok(existsSync(join(scratch, 'build/apt/apt-updated')));
      rmSync(join(scratch, 'dpkg-status'));
      const again = await deps({ a: PART }, { wrap, env: { ...env, XDG_CACHE_HOME: undefined } });
      assert.equal(again.status, 0, again.stderr);
      assert.deepEqual(again.calls, ['update', 'install', 'install'], 'no second update');
    });
  }

  // A stand-in npm that logs its calls; its `ci` removes node_modules and installs the one package of
  // every lock file (vite), recording it in node_modules/.package-lock.json as npm does. With
  // cut-npm there, it is killed while it removes the old tree, as a stop may cut npm ci off.
  const NPM = `#!/bin/bash
echo "npm $1" >>"$FAKE_APT/calls.log"
[ -e "$FAKE_APT/cut-npm" ] && rm -rf node_modules/vite && kill -KILL $$
rm -rf node_modules
mkdir -p node_modules/vite
echo '{"name": "vite", "version": "5.4.0"}' >node_modules/vite/package.json
echo '{"lockfileVersion": 3, "requires": true, "packages": {"node_modules/vite": {"version": "5.4.0", "dev": true}}}' >node_modules/.package-lock.json`;
  const NPM_PART = { a: 'debian_packages=(nuvari-fake-package)\ninstall_part() { npm_ci_once web; }' };
  const LOCK_FILE = (version) => writeFileSync(join(scratch, 'web/package-lock.json'), `{"lockfileVersion": 3, "version": "${version}"}\n`);
  function useNpm() {
    writeFileSync(join(scratch, 'dpkg-status'), 'nuvari-fake-package installed\n');
    writeFileSync(join(scratch, 'bin/npm'), `${NPM}\n`);
    spawnSync('chmod', ['+x', join(scratch, 'bin/npm')]);
    mkdirSync(join(scratch, 'web'));
    LOCK_FILE(1);
  }

  // Debian packages all there: no apt-get, and no npm ci until the lock file changes.
  test('make deps with nothing to install runs no apt-get, and no npm ci while node_modules came from the same lock file', ROW, async () => {
    useNpm();
    for (const expected of [['npm ci'], ['npm ci'], ['npm ci', 'npm ci']]) {
      if (calls().length === 1 && expected.length === 2) LOCK_FILE(2);
      const run = await deps(NPM_PART);
      assert.equal(run.status, 0, run.stderr);
      assert.deepEqual(run.calls, expected);
    }
  });

  // node_modules no longer what npm ci left there, with the lock file as it was: npm ci runs again,
  // and puts back what was missing.
  for (const { changed, change } of [
    { changed: 'a package folder removed by hand', change: () => rmSync(join(scratch, 'web/node_modules/vite'), { recursive: true }) },
    { changed: 'a package changed by hand', change: () => writeFileSync(join(scratch, 'web/node_modules/vite/package.json'), '{"name": "vite", "version": "4.0.0"}\n') },
    { changed: 'npm ci stopped while it removed the old tree, the lock file changed and then back as it was', change: async () => {
      LOCK_FILE(2);
      writeFileSync(join(scratch, 'cut-npm'), '');
      const cut = await deps(NPM_PART);
      assert.notEqual(cut.status, 0, 'npm ci was cut off');
      rmSync(join(scratch, 'cut-npm'));
      LOCK_FILE(1);
    } },
  ]) {
    test(`with ${changed}, make deps runs npm ci again`, ROW, async () => {
      useNpm();
      const first = await deps(NPM_PART);
      assert.equal(first.status, 0, first.stderr);
      await change();
      const before = calls().length;
      const run = await deps(NPM_PART);
      assert.equal(run.status, 0, run.stderr);
      assert.deepEqual(run.calls.slice(before), ['npm ci']);
      assert.equal(JSON.parse(readFileSync(join(scratch, 'web/node_modules/vite/package.json'), 'utf8')).version, '5.4.0');
    });
  }

  test('make deps shows apt\'s and dpkg\'s words whole, on a pipe and on a terminal, and names a package whose maintainer script failed', ROW, async () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'failing-postinst'), 'nuvari-other-package');
    const parts = { a: PART, b: 'debian_packages=(nuvari-other-package)' };
    const piped = await deps(parts);
    writeFileSync(join(scratch, 'scripts/deps/b.sh'), 'debian_packages=(nuvari-third-package)\n');
    rmSync(join(scratch, 'failing-postinst'));
    writeFileSync(join(scratch, 'dpkg-status'), dpkgStatus().replace('nuvari-other-package half-configured', 'nuvari-other-package installed'));
    const terminal = spawnSync('script', ['-qec', `bash '${join(scratch, 'scripts/install-deps.sh')}'`, '/dev/null'], { encoding: 'utf8', env: environment({}) });
    for (const [where, run, text, failed] of [['a pipe', piped, `${piped.stdout}${piped.stderr}`, true], ['a terminal', terminal, terminal.stdout, false]].map(([where, run, text, failed]) => [where, run, text.replace(/\r+\n/g, '\n'), failed])) {
      const packages = failed ? 'nuvari-fake-package nuvari-other-package' : 'nuvari-third-package';
      for (const line of [`The following NEW packages will be installed:\n  ${packages}\n`, 'Need to get ', ...packages.split(' ').flatMap((name) => [`Unpacking ${name} (1.0) ...\n`, `Setting up ${name} (1.0) ...\n`])]) assert.ok(text.includes(line), `${line} on ${where}:\n${text}`);
      if (failed) {
        assert.notEqual(run.status, 0);
        assert.ok(text.includes('dpkg: error processing package nuvari-other-package (--configure):\n installed nuvari-other-package package post-installation script subprocess was killed by signal (Killed)\n'), text);
        assert.ok(text.includes('E: Sub-process /usr/bin/dpkg returned an error code (1)\n'), text);
        assert.doesNotMatch(text, /part a: done/, 'no part runs after a failed install');
      } else {
        assert.equal(run.status, 0, text);
        assert.match(text, /part a: done/);
      }
    }
  });

  // With Dpkg::Use-Pty "false" (plain logs, as in CI), dpkg writes to apt-get's own output, and a
  // daemon that a maintainer script starts without closing that output holds it after apt-get has
  // ended: make deps goes on all the same, once it has shown apt's E: lines, which apt writes before
  // it ends, whether another package's script failed or not.
  for (const failed of [false, true]) {
    test(`with Dpkg::Use-Pty "false", a daemon that a maintainer script left holding apt-get's output holds nothing of make deps${failed ? ', another package\'s script failing' : ''}`, ROW, async () => {
      markUpdated(1);
      writeFileSync(join(scratch, 'no-pty'), '');
      writeFileSync(join(scratch, 'daemon'), 'keeps-output');
      if (failed) writeFileSync(join(scratch, 'failing-postinst'), 'nuvari-other-package');
      try {
        const run = await deps({ a: PART, b: 'debian_packages=(nuvari-other-package)' });
        assert.equal(run.status, failed ? 1 : 0, `${run.stdout}${run.stderr}`);
        assert.ok(runs(pidIn('daemon-pid')), 'the daemon still runs');
        assert.match(run.stdout, /^Setting up nuvari-fake-package \(1\.0\) \.\.\.$/m);
        assert.equal(run.stderr.split('\n').filter((line) => line === 'E: Sub-process /usr/bin/dpkg returned an error code (1)').length, failed ? 1 : 0, run.stderr);
        assert.equal(/part a: done/.test(run.stdout), !failed);
        assert.deepEqual(run.calls, ['install']);
      } finally {
        killLeft();
      }
    });
  }

  test('make deps removes no package: a removal apt would need stops it before any change, the package named, with how to go on', ROW, async () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'dpkg-status'), 'libcurl4-gnutls-dev installed\n');
    writeFileSync(join(scratch, 'conflicting'), 'libcurl4-gnutls-dev');
    const run = await deps({ a: 'debian_packages=(libcurl4-openssl-dev)\ninstall_part() { echo "part a: done"; }' });
    assert.notEqual(run.status, 0);
    assert.ok(run.stdout.includes('The following packages will be REMOVED:\n  libcurl4-gnutls-dev\n'), run.stdout);
    assert.ok(run.stderr.includes('E: Packages need to be removed but remove is disabled.\n'), run.stderr);
    assert.ok(run.stderr.includes('make deps removes no package of this machine\'s, and apt would remove libcurl4-gnutls-dev (above) to install what it asks for: install libcurl4-openssl-dev yourself, or remove libcurl4-gnutls-dev, and run make deps again\n'), run.stderr);
    assert.equal(dpkgStatus(), 'libcurl4-gnutls-dev installed\n', 'nothing changed');
    assert.deepEqual(noted('dpkg-passes'), []);
    assert.deepEqual(run.calls, ['install', 'simulate'], 'not tried again');
    assert.doesNotMatch(run.stdout, /part a: done/);
  });

  test('a wait for apt\'s lock that is not a number of seconds is refused before anything else', ROW, async () => {
    for (const value of ['10m', '-5', ' 60', '1e3', '0x10', '1000000000']) {
      const run = await deps({ a: PART }, { env: { NUVARI_APT_LOCK_SECONDS: value } });
      assert.notEqual(run.status, 0, value);
      assert.equal(`${run.stdout}${run.stderr}`, `${LOCK_SECONDS_REFUSED(value)}\n`);
      assert.deepEqual(run.calls, []);
    }
  });

  // The test's apt configuration reads nothing of the machine's /etc/apt: none of its hooks (a
  // PackageKit call after an update, dpkg's Post-Invoke) runs when a row runs apt-get itself; and
  // apt's and dpkg's state and logs (extended_states, term.log, dpkg.log) are the scratch folder's.
  test('apt\'s configuration in the tests holds no hook of the machine\'s, and keeps its state and logs in the scratch folder', ROW, () => {
    const dump = spawnSync('apt-config', ['dump'], { env: environment({}), encoding: 'utf8' });
    assert.equal(dump.status, 0, dump.stderr);
    assert.equal(dump.stderr, '', 'every folder apt reads is there');
    assert.ok(dump.stdout.includes(`Dir::State::status "${scratch}/dpkg/status";\n`), 'the test\'s configuration read');
    assert.deepEqual(dump.stdout.split('\n').filter((line) => /Invoke|Pre-Install-Pkgs/.test(line)), []);
    const shell = spawnSync('apt-config', ['shell', 'states', 'Dir::State::extended_states/f', 'log', 'Dir::Log::Terminal/f', 'history', 'Dir::Log::History/f'], { env: environment({}), encoding: 'utf8' });
    for (const [name, folder] of [['states', 'apt-state'], ['log', 'apt-log'], ['history', 'apt-log']]) assert.match(shell.stdout, new RegExp(`^${name}='${scratch}/${folder}/`, 'm'), shell.stdout);
    assert.ok(dump.stdout.includes('DPkg::Options:: "--log=/dev/null";\n'), 'dpkg logs nowhere');
  });

  // The line that make deps says while it waits for process `pid`, which holds `lock`.
  // A process outside make deps' PID namespace, which the kernel gives as process 0.
  const OUTSIDE = 'a process outside this system\'s sight (another container\'s)';
  const asSaid = (pid) => (pid === OUTSIDE ? OUTSIDE.replace(/[()]/g, '\\$&') : `process ${pid} \\(perl\\)`);
  const waitingFor = (lock, pid) => new RegExp(`^${lock} is held by ${asSaid(pid)}: waiting for it, (\\d+ min )?(\\d+ s )?at most$`, 'gm');
  const saidOnce = (run, lock, pid) => assert.equal([...run.stderr.matchAll(waitingFor(lock, pid))].length, 1, `said once:\n${run.stderr}`);
  // Waits until make deps has named `holder` of `lock` (as `pid`, its own where not given), however
  // slowly the machine gets there; checks that it still waits 2 s on, with no apt-get run meanwhile;
  // then lets go.
  async function namedAndWaitedFor(lock, holder, child, run, pid = holder.pid) {
    await until(() => waitingFor(lock, pid).test(run.stderr), child, run, `it named the holder of ${lock}`);
    const ran = calls();
    await sleep(2_000);
    assert.ok(child.exitCode === null && child.signalCode === null, `make deps went on while ${lock} was held:\n${run.stdout}${run.stderr}`);
    assert.deepEqual(calls(), ran, `no apt-get while ${lock} is held`);
    holder.stop();
    await holder.ended;
  }

  // Another process holds dpkg's locks (both, or the inner one alone), or the package lists' lock,
  // until a while after make deps has named it (namedAndWaitedFor), or longer than the wait; apt-get
  // itself. make deps waits for each lock before the apt-get that takes it, and says once
  // which process holds it, never a line a second: at most a few lines about the lock in all. When
  // the wait has run out, it names the holder and how to go on, and runs no apt-get that would wait
  // for that lock.
  const DPKG_LOCKS = () => [join(scratch, 'dpkg/lock-frontend'), join(scratch, 'dpkg/lock')];
  const LISTS_LOCK = () => [join(scratch, 'lists/lock')];
  const ARCHIVES_LOCK = () => [join(scratch, 'apt-cache/archives/lock')];
  for (const { held, locks, wait, value = String(wait), passes } of [
    { held: 'dpkg\'s locks during an install', locks: DPKG_LOCKS, wait: 50, passes: true },
    { held: 'dpkg\'s inner lock during an install', locks: () => DPKG_LOCKS().slice(1), wait: 50, passes: true },
    { held: 'apt\'s archives lock during an install', locks: ARCHIVES_LOCK, wait: 50, passes: true },
    { held: 'apt\'s archives lock longer than the wait', locks: ARCHIVES_LOCK, wait: 4, passes: false },
    { held: 'dpkg\'s locks longer than the wait', locks: DPKG_LOCKS, wait: 4, passes: false },
    { held: 'the package lists\' lock during an update', locks: LISTS_LOCK, wait: 59, value: '059', passes: true },
    { held: 'the package lists\' lock longer than the wait', locks: LISTS_LOCK, wait: 3, passes: false },
  ]) {
    const lists = locks === LISTS_LOCK;
    test(`with ${held}, NUVARI_APT_LOCK_SECONDS=${value}, make deps names the holder once and ${passes ? 'goes through once it has let go' : 'fails when the wait has run out, saying how to go on'}`, { timeout: 120_000 }, async () => {
      useRealAptGet();
      if (!lists) markUpdated(1);
      const [lock] = locks();
      const holder = await holdLocks(locks(), 300);
      const started = Math.floor(Date.now() / 1000);
      const { child, run, exited } = startDeps({ a: `debian_packages=(${INSTALLED_PACKAGE})` }, { env: { NUVARI_APT_LOCK_SECONDS: value } });
      try {
        if (passes) await namedAndWaitedFor(lock, holder, child, run);
        [run.status] = await exited;
        run.calls = calls();
      } finally {
        holder.stop();
        await holder.ended;
        killLeft();
      }
      const output = `${run.stdout}${run.stderr}`;
      assert.equal(run.status === 0, passes, output);
      if (!lists) assert.ok(!run.calls.includes('update'), 'no update: the lists were fresh');
      // Where a loaded machine's make deps first looks at the lock once its wait has run out, its
      // line that the lock is held, the wait over, is the one that names the holder.
      const told = [...run.stderr.matchAll(waitingFor(lock, holder.pid))];
      if (passes || told.length > 0) saidOnce(run, lock, holder.pid);
      for (const [line, minutes, seconds] of told) {
        const left = 60 * parseInt(minutes ?? '0', 10) + parseInt(seconds ?? '0', 10);
        assert.ok(left <= wait && left >= started + wait - Math.ceil(Date.now() / 1000), line);
      }
      const aboutTheLock = output.split('\n').filter((line) => /lock/i.test(line));
      assert.ok(aboutTheLock.length <= (passes ? 1 : 2), `at most a line or two about the lock:\n${output}`);
      if (passes) {
        assert.equal(run.calls.at(-1), 'install');
      } else {
        const still = told.length > 0 ? 'still ' : '';
        assert.ok(run.stderr.includes(`${lock} is ${still}held by process ${holder.pid} (perl), ${wait} s after make deps began: run make deps again once it has ended (NUVARI_APT_LOCK_SECONDS sets the wait)\n`), run.stderr);
        assert.deepEqual(run.calls, [], 'no apt-get');
      }
    });
  }

  // One process holds dpkg's outer lock, another its inner one: make deps names the first, and once
  // that one has let go, the second, each once. Each lets go once make deps has named it, however
  // slowly the machine gets there.
  test('with dpkg\'s outer lock held by one process and its inner lock by another, make deps names each in turn, once', { timeout: 120_000 }, async () => {
    useRealAptGet();
    markUpdated(1);
    const [frontend, inner] = DPKG_LOCKS();
    const holders = [[await holdLocks([frontend], 300), frontend], [await holdLocks([inner], 300), inner]];
    const { child, run, exited } = startDeps({ a: `debian_packages=(${INSTALLED_PACKAGE})` }, { env: { NUVARI_APT_LOCK_SECONDS: '300' } });
    try {
      for (const [holder, lock] of holders) await namedAndWaitedFor(lock, holder, child, run);
      const [status] = await exited;
      assert.equal(status, 0, `${run.stdout}${run.stderr}`);
    } finally {
      for (const [holder] of holders) holder.stop();
      killLeft();
    }
    for (const [holder, lock] of holders) saidOnce(run, lock, holder.pid);
    assert.equal(run.stderr.split('\n').filter((line) => /lock/i.test(line)).length, 2, run.stderr);
    assert.deepEqual(calls(), ['install']);
  });

  // Another process takes dpkg's locks, or the package lists' lock, between make deps' wait and the
  // apt-get that takes them: the apt-get wrapper starts it, with output of its own as any other
  // process's, before it runs that apt-get itself the first time. apt-get fails at once with its own words, and make deps waits for that process,
  // saying so once, and runs apt-get again.
  for (const { taken, command, locks, fresh, expected } of [
    { taken: 'dpkg\'s locks taken just before apt-get install', command: 'install', locks: () => DPKG_LOCKS(), fresh: true, expected: ['install', 'install'] },
    { taken: 'the package lists\' lock taken just before apt-get update', command: 'update', locks: () => LISTS_LOCK(), fresh: false, expected: ['update', 'update', 'install'] },
  ]) {
    test(`with ${taken}, make deps waits for them and runs apt-get again`, { timeout: 120_000 }, async () => {
      useRealAptGet();
      if (fresh) markUpdated(1);
      writeFileSync(join(scratch, 'bin/apt-get'), `#!/bin/sh
if [ "$1" = ${command} ] && ! [ -e "$FAKE_APT/race-held" ]; then
  perl -e '${HOLD_LOCKS}' 4 ${locks().join(' ')} </dev/null >"$FAKE_APT/race-held" 2>"$FAKE_APT/race-errors" &
  echo $! >"$FAKE_APT/race-pid"
  until grep -q held "$FAKE_APT/race-held"; do kill -0 $! || exit 1; sleep 0.1; done
fi
${REAL_APT_GET.replace('#!/bin/sh\n', '')}
`);
      const run = await deps({ a: `debian_packages=(${INSTALLED_PACKAGE})` }, { env: { NUVARI_APT_LOCK_SECONDS: '50' } });
      const holder = readFileSync(join(scratch, 'race-pid'), 'utf8').trim();
      const [lock] = locks();
      assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
      assert.deepEqual(run.calls, expected);
      assert.ok(run.stderr.includes(`E: Could not get lock ${lock}. It is held by process ${holder} (perl)\n`), run.stderr);
      saidOnce(run, lock, holder);
      assert.doesNotMatch(`${run.stdout}${run.stderr}`, /Waiting for cache lock/);
    });
  }

  // dpkg's locks held where the kernel names another device for them than stat does: on a btrfs
  // subvolume mounted over the test's dpkg folder (a loop image, in a mount namespace of the test's
  // own, where the holder runs too), as the Debian installer's @rootfs. make deps waits for them,
  // says so once, and goes on once the holder, which lets go when make deps has named it, has ended,
  // with no update: never a retry that takes a lock's failure for a fetch's.
  const ON_BTRFS = `truncate -s 256M "$FAKE_APT/btrfs.img" && mkfs.btrfs -q "$FAKE_APT/btrfs.img" >/dev/null 2>&1 && mkdir "$FAKE_APT/btrfs" &&
    mount -o loop "$FAKE_APT/btrfs.img" "$FAKE_APT/btrfs" && btrfs -q subvolume create "$FAKE_APT/btrfs/@rootfs" && cp -a "$FAKE_APT/dpkg/." "$FAKE_APT/btrfs/@rootfs/" &&
    mount -o subvol=@rootfs "$(findmnt -n -o SOURCE "$FAKE_APT/btrfs")" "$FAKE_APT/dpkg" || exit 1
    perl -e '${HOLD_LOCKS}' 300 "$FAKE_APT/dpkg/lock-frontend" "$FAKE_APT/dpkg/lock" </dev/null >"$FAKE_APT/btrfs-held" &
    echo $! >"$FAKE_APT/btrfs-pid"
    until grep -q held "$FAKE_APT/btrfs-held"; do kill -0 $! || exit 1; sleep 0.1; done
    exec "$@"`;
  const btrfsMissing = process.getuid() !== 0 ? 'needs root: mounts a loop image'
    : !existsSync('/dev/loop-control') ? 'needs loop devices (/dev/loop-control)'
    : !readFileSync('/proc/filesystems', 'utf8').includes('\tbtrfs\n') && !existsSync(`/lib/modules/${release()}/kernel/fs/btrfs`) ? 'needs btrfs, in /proc/filesystems or as a module of the running kernel'
    : spawnSync('sh', ['-c', 'command -v mkfs.btrfs && command -v btrfs']).status !== 0 && 'needs mkfs.btrfs and btrfs (btrfs-progs)';
  for (const { where, skip = false, expected, setUp } of [
    { where: 'on a btrfs subvolume', skip: btrfsMissing, expected: ['install'], setUp: async () => {
      const pid = () => (existsSync(join(scratch, 'btrfs-pid')) ? Number(readFileSync(join(scratch, 'btrfs-pid'), 'utf8')) : undefined);
      let stopped = false;
      const stop = () => {
        if (stopped || !pid()) return;
        stopped = true;
        process.kill(pid(), 'SIGTERM');
      };
      return { wrap: ['unshare', '--mount', '--propagation', 'private', 'bash', '-c', ON_BTRFS, 'btrfs'], pid, stop };
    } },
  ]) {
    test(`with dpkg's locks held ${where}, make deps waits for them, with no update`, { skip, timeout: 120_000 }, async () => {
      useRealAptGet();
      markUpdated(1);
      const { wrap = [], pid, stop } = await setUp();
      const [frontend] = DPKG_LOCKS();
      const { child, run, exited } = startDeps({ a: `debian_packages=(${INSTALLED_PACKAGE})` }, { wrap, env: { NUVARI_APT_LOCK_SECONDS: '300' } });
      try {
        await until(() => pid() && waitingFor(frontend, pid()).test(run.stderr), child, run, 'it named the holder');
        stop();
        const [status] = await exited;
        assert.equal(status, 0, `${run.stdout}${run.stderr}`);
      } finally {
        stop();
        killLeft();
      }
      assert.deepEqual(calls(), expected);
      saidOnce(run, frontend, pid());
      assert.doesNotMatch(`${run.stdout}${run.stderr}`, /Waiting for cache lock|could not fetch/);
    });
  }

  // A maintainer script fails while another process holds dpkg's locks, taken after make deps'
  // wait as apt-get starts (the stand-in takes none): apt-get did not fail on a lock, so make deps
  // neither waits for that process nor runs apt-get again; the script's failure is said once.
  test('a maintainer script\'s failure while another process holds dpkg\'s locks is no lock\'s: no wait, no second install', { timeout: 120_000 }, async () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'failing-postinst'), 'nuvari-fake-package');
    copyFileSync(join(scratch, 'bin/apt-get'), join(scratch, 'bin/fake-apt-get'));
    writeFileSync(join(scratch, 'bin/apt-get'), `#!/bin/sh
if ! [ -e "$FAKE_APT/held" ]; then
  perl -e '${HOLD_LOCKS}' 300 ${DPKG_LOCKS().join(' ')} </dev/null >"$FAKE_APT/held" 2>"$FAKE_APT/held-errors" &
  until grep -q held "$FAKE_APT/held"; do kill -0 $! || exit 1; sleep 0.1; done
fi
exec fake-apt-get "$@"
`);
    let run;
    try {
      run = await deps({ a: PART }, { env: { NUVARI_APT_LOCK_SECONDS: '20' } });
    } finally {
      killLeft();
    }
    assert.equal(run.status, 1, run.stderr);
    assert.deepEqual(run.calls, ['install']);
    assert.doesNotMatch(run.stderr, /is (still )?held by/);
    assert.equal(run.stdout.split(/\r*\n/).filter((line) => line === DPKG_FAILED).length, 1, run.stdout);
    assert.equal(run.stderr.split('\n').filter((line) => line === 'E: Sub-process /usr/bin/dpkg returned an error code (1)').length, 1, run.stderr);
  });

  // dpkg's locks held by a process outside make deps' PID namespace: make deps in a namespace of its
  // own, as in a container that shares the machine's /var/lib/dpkg, and the holder in the test's. The
  // kernel gives the holder as process 0, which make deps says as one out of its sight, once, and
  // waits for like any other: until it lets go (once make deps has said it), or until the deadline,
  // when it says that the lock is still held, with how to go on, and ends, apt's refusal shown at
  // most twice.
  const IN_OWN_PID_NAMESPACE = [...AS_ROOT, 'unshare', '--pid', '--fork', '--mount-proc'];
  const pidNamespaceMissing = spawnSync(IN_OWN_PID_NAMESPACE[0], [...IN_OWN_PID_NAMESPACE.slice(1), 'true']).status !== 0 && 'needs PID namespaces (unshare --pid --fork --mount-proc)';
  for (const { holds, wait, passes } of [
    { holds: 'until make deps has said it', wait: 300, passes: true },
    { holds: 'past the deadline', wait: 5, passes: false },
  ]) {
    test(`with dpkg's locks held from outside make deps' PID namespace ${holds}, make deps says so once and ${passes ? 'goes through once they are free' : 'ends at the deadline'}`, { skip: pidNamespaceMissing, timeout: 120_000 }, async () => {
      useRealAptGet();
      markUpdated(1);
      const [frontend] = DPKG_LOCKS();
      const holder = await holdLocks(DPKG_LOCKS(), 300);
      const { child, run, exited } = startDeps({ a: `debian_packages=(${INSTALLED_PACKAGE})` }, { wrap: IN_OWN_PID_NAMESPACE, env: { NUVARI_APT_LOCK_SECONDS: String(wait) } });
      let heldToTheEnd;
      try {
        if (passes) await namedAndWaitedFor(frontend, holder, child, run, OUTSIDE);
        [run.status] = await exited;
        heldToTheEnd = runs(holder.pid);
      } finally {
        holder.stop();
        killLeft();
      }
      const output = `${run.stdout}${run.stderr}`;
      assert.equal(run.status === 0, passes, output);
      const told = [...run.stderr.matchAll(waitingFor(frontend, OUTSIDE))].length;
      assert.ok(passes ? told === 1 : told <= 1, `said once${passes ? '' : ' at most'}:\n${output}`);
      assert.ok(output.split('\n').filter((line) => line.startsWith('E: Could not get lock ')).length <= 2, `apt's refusal twice at most:\n${output}`);
      if (passes) {
        assert.deepEqual(calls(), ['install']);
      } else {
        assert.ok(heldToTheEnd, 'the lock was held when make deps ended');
        assert.ok(run.stderr.includes(`${frontend} is ${told ? 'still ' : ''}held by ${OUTSIDE}, ${wait} s after make deps began: run make deps again once it has ended (NUVARI_APT_LOCK_SECONDS sets the wait)\n`), run.stderr);
      }
    });
  }

  // One process takes dpkg's locks again before each of apt-get's first three runs (the apt-get
  // wrapper asks it to, and starts apt-get once it holds them): the first time until make deps has
  // named it, then for 2 s each. apt-get fails each time with its own words, and make deps waits for
  // the process each time, names it once in all, and goes through.
  const RETAKE = 'use Fcntl; use Time::HiRes qw(time sleep); my @paths = @ARGV; my ($take, $let_go) = (0, 0); $SIG{USR1} = sub { $take++ }; $SIG{USR2} = sub { $let_go = 1 };\n$| = 1; print "ready\\n";\nfor (my $times = 1; ; $times++) { sleep 0.1 until $take; $take--; my @held;\n  for my $path (@paths) { sysopen(my $file, $path, O_RDWR | O_CREAT, 0640) or die "$path: $!"; my $lock = pack("s s x4 q q l x4", F_WRLCK, 0, 0, 0, 0); fcntl($file, F_SETLKW, $lock) or die "$path: $!"; push @held, $file }\n  open(my $count, ">", "$ENV{FAKE_APT}/retaken.new") or die; print $count "$times\\n"; close $count; rename("$ENV{FAKE_APT}/retaken.new", "$ENV{FAKE_APT}/retaken");\n  if ($times == 1) { sleep 0.1 until $let_go } else { my $end = time + 2; sleep 0.1 while time < $end } }';
  test('with one process that takes dpkg\'s locks again before each apt-get, make deps names it once and goes through once it lets them be', { timeout: 120_000 }, async () => {
    useRealAptGet();
    markUpdated(1);
    const [frontend] = DPKG_LOCKS();
    const retaker = spawn('setpriv', ['--pdeathsig', 'KILL', 'perl', '-e', RETAKE, ...DPKG_LOCKS()], { env: environment({}), stdio: ['ignore', 'pipe', 'inherit'] });
    const ended = once(retaker, 'exit');
    await new Promise((resolve, reject) => {
      retaker.stdout.on('data', resolve);
      ended.then(() => reject(new Error('the process that takes the locks ended before it was ready')));
    });
    writeFileSync(join(scratch, 'bin/apt-get'), `#!/bin/sh
ran=$(grep -c install "$FAKE_APT/calls.log" 2>/dev/null)
if [ "$1" = install ] && [ "\${ran:-0}" -lt 3 ]; then
  before=$(cat "$FAKE_APT/retaken" 2>/dev/null || echo 0)
  kill -USR1 ${retaker.pid}
  until [ "$(cat "$FAKE_APT/retaken" 2>/dev/null || echo 0)" -gt "$before" ]; do sleep 0.1; done
fi
${REAL_APT_GET.replace('#!/bin/sh\n', '')}
`);
    const { child, run, exited } = startDeps({ a: `debian_packages=(${INSTALLED_PACKAGE})` }, { env: { NUVARI_APT_LOCK_SECONDS: '120' } });
    try {
      await namedAndWaitedFor(frontend, { pid: retaker.pid, stop: () => retaker.kill('SIGUSR2'), ended: Promise.resolve() }, child, run);
      [run.status] = await exited;
    } finally {
      retaker.kill();
      killLeft();
    }
    assert.equal(run.status, 0, `${run.stdout}${run.stderr}`);
    assert.deepEqual(calls(), ['install', 'install', 'install', 'install']);
    assert.equal(run.stderr.split('\n').filter((line) => line === `E: Could not get lock ${frontend}. It is held by process ${retaker.pid} (perl)`).length, 3, run.stderr);
    saidOnce(run, frontend, retaker.pid);
  });

  // apt-get itself run by an account that may not open dpkg's lock file (as root may not where
  // /var/lib/dpkg cannot be written), asked for a package that is not installed: the test's own dpkg
  // folder, root's as the machine's is, and the scripts as another account. No wait mends that:
  // make deps fails at once, with apt's own words, however long the wait may be.
  test('an apt-get that cannot open dpkg\'s lock file fails at once with apt\'s own words', { skip: process.getuid() !== 0 && 'needs root: runs apt-get as another account', timeout: 120_000 }, async () => {
    useRealAptGet();
    markUpdated(1);
    const run = await deps({ a: PART }, { wrap: AS_ANOTHER_ACCOUNT, env: { NUVARI_APT_LOCK_SECONDS: '3600' } });
    assert.notEqual(run.status, 0);
    const [frontend] = DPKG_LOCKS();
    assert.ok(`${run.stdout}${run.stderr}`.includes(`E: Could not open lock file ${frontend} - open (13: Permission denied)\nE: Unable to acquire the dpkg frontend lock (${frontend}), are you root?\n`), `${run.stdout}${run.stderr}`);
    assert.doesNotMatch(`${run.stdout}${run.stderr}`, /[Ww]aiting for/, 'no wait');
    assert.doesNotMatch(run.stdout, /part a: done/);
  });

  // make deps stopped as a terminal's Ctrl+C stops it (INT to its whole process group), a Ctrl+\
  // (QUIT), or as `kill` does (TERM, or HUP, to it alone), while another process holds dpkg's lock,
  // while dpkg works, or between apt-get's two dpkg passes, as root or as a user through sudo. A
  // Ctrl+C that spares apt-get and its sudo leaves apt-get's INT to make deps. A hang-up that closed
  // the terminal leaves what make deps says nowhere to go (/dev/full); with `make deps 2>&1 | tee
  // log`, the same stop ends the tee. dpkg is held until apt-get has had INT; apt-get between its
  // passes until make deps has ended (a stop that does not end it never ends).
  function signalGroupBut(group, signal, spare) {
    for (const pid of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
      const stat = processStat(pid);
      if (Number(stat?.fields[2]) !== group || spare.includes(stat.name)) continue;
      try {
        process.kill(Number(pid), signal);
      } catch {
        // Ended meanwhile.
      }
    }
  }
  const DPKG_AT_WORK = () => existsSync(join(scratch, 'installing'));
  const holdDpkg = (step) => writeFileSync(join(scratch, 'hold-dpkg'), step);
  const releaseDpkgOnInt = (child, run) => until(() => noted('apt-get-signals').includes('INT'), child, run, 'apt-get got INT').then(() => rmSync(join(scratch, 'hold-dpkg'), { force: true }));
  const PARTS = { a: PART, b: 'debian_packages=(nuvari-other-package)\ninstall_part() { echo "part b: done"; }' };
  for (const { stop, signal, deliver, output = 'read', moments = ['lock', 'dpkg', 'passes'] } of [
    { stop: 'Ctrl+C', signal: 'SIGINT', deliver: 'group' },
    { stop: 'a Ctrl+C that spares apt-get and its sudo', signal: 'SIGINT', deliver: 'spare', moments: ['dpkg'] },
    { stop: 'Ctrl+\\', signal: 'SIGQUIT', deliver: 'group', moments: ['dpkg', 'passes'] },
    { stop: 'TERM', signal: 'SIGTERM', deliver: 'alone' },
    { stop: 'a hang-up', signal: 'SIGHUP', deliver: 'alone', moments: ['lock', 'dpkg'] },
    { stop: 'a hang-up of its whole group', signal: 'SIGHUP', deliver: 'group', moments: ['passes'] },
    { stop: 'a hang-up that closed its terminal', signal: 'SIGHUP', deliver: 'group', output: 'refused', moments: ['dpkg'] },
    { stop: 'a Ctrl+C that spares apt-get and its sudo, its output piped to a tee that the Ctrl+C ends', signal: 'SIGINT', deliver: 'spare', output: 'ended', moments: ['dpkg'] },
  ]) {
    for (const { moment, reached, wrap = [], sudo = false } of [
      { moment: 'lock', reached: (run) => / is held by process \d+ \(perl\): waiting for it, /.test(run.stderr) },
      { moment: 'dpkg', reached: DPKG_AT_WORK, wrap: AS_ROOT },
      { moment: 'dpkg', reached: DPKG_AT_WORK, wrap: THROUGH_SUDO, sudo: true },
      { moment: 'passes', reached: () => existsSync(join(scratch, 'between-passes')), wrap: AS_ROOT },
      { moment: 'passes', reached: () => existsSync(join(scratch, 'between-passes')), wrap: THROUGH_SUDO, sudo: true },
    ].filter((row) => moments.includes(row.moment))) {
      const when = { lock: 'while another process holds dpkg\'s lock', dpkg: 'while dpkg works', passes: 'between two dpkg passes' }[moment] + (moment === 'lock' ? '' : sudo ? ', through sudo' : ', as root');
      test(`make deps stopped by ${stop} ${when} ends by ${signal} once apt-get has ended, dpkg never signalled, and nothing begins afterwards`, { timeout: 300_000 }, async () => {
        markUpdated(1);
        // An unattended upgrade's package, unconfigured before make deps began: never named.
        writeFileSync(join(scratch, 'dpkg-status'), 'nuvari-unattended unpacked\n');
        let holder;
        if (moment === 'lock') {
          useRealAptGet();
          holder = await holdLocks(DPKG_LOCKS(), 300);
        }
        else if (moment === 'dpkg') holdDpkg('--configure');
        else writeFileSync(join(scratch, 'hold-between-passes'), '');
        const refused = output === 'refused' && openSync('/dev/full', 'w');
        const { child, run, exited } = startDeps(PARTS, { env: { NUVARI_APT_LOCK_SECONDS: '120' }, wrap, stderr: refused || 'pipe', tee: output === 'ended' });
        if (refused) closeSync(refused);
        try {
          await until(() => reached(run), child, run, 'it got there');
          if (deliver === 'alone') process.kill(child.pid, signal);
          else if (deliver === 'group') process.kill(-child.pid, signal);
          else signalGroupBut(child.pid, signal, ['apt-get', 'sudo']);
          if (moment === 'dpkg') await releaseDpkgOnInt(child, run);
          const [, endedBy] = await exited;
          const atEnd = { stdout: run.stdout, stderr: run.stderr, calls: calls(), left: processesLeft() };
          rmSync(join(scratch, 'hold-between-passes'), { force: true });
          await sleep(2000);
          assert.equal(endedBy, signal, `${run.stdout}${run.stderr}`);
          assert.deepEqual(atEnd.left, [], 'every process of make deps has ended when it ends');
          assert.deepEqual({ stdout: run.stdout, stderr: run.stderr, calls: calls() }, { stdout: atEnd.stdout, stderr: atEnd.stderr, calls: atEnd.calls }, 'nothing said or run after make deps ended');
          assert.doesNotMatch(run.stdout, /part . done/, 'no part begins');
          assert.deepEqual(noted('dpkg-signals'), [], 'dpkg never signalled');
          if (moment === 'lock') {
            assert.deepEqual(calls(), [], 'no apt-get: make deps waits for the lock before it');
            assert.equal(readFileSync(join(scratch, 'dpkg/status'), 'utf8'), DPKG_STATUS, 'nothing changed');
            return;
          }
          assert.deepEqual(calls(), ['install'], 'no update, no second install');
          const apt = [...new Set(noted('apt-get-signals'))].sort();
          if (moment === 'dpkg') {
            assert.deepEqual(apt.filter((got) => got !== 'HUP' && got !== 'QUIT'), ['INT'], 'apt-get stopped by INT');
            assert.deepEqual(dpkgStatus().split('\n').filter(Boolean).sort(), ['nuvari-fake-package installed', 'nuvari-other-package installed', 'nuvari-unattended installed'], 'installed whole: dpkg --audit finds nothing');
            if (output === 'read') assert.equal(run.stderr.split('\n').filter((line) => line === STOPPED).length, 1, run.stderr);
          } else {
            assert.deepEqual(noted('dpkg-passes'), ['--unpack nuvari-fake-package'], 'no pass after the stop');
            assert.match(dpkgStatus(), /^nuvari-fake-package unpacked$/m);
            const configure = `apt-get ended before dpkg had configured what it unpacked (nuvari-fake-package): \`${sudo ? 'sudo ' : ''}dpkg --configure -a\` configures it`;
            assert.deepEqual(run.stderr.split('\n').filter((line) => line.startsWith('apt-get ended')), [configure], run.stderr);
          }
        } finally {
          holder?.stop();
          killLeft();
        }
      });
    }
  }

  // Cut between its passes with a dependency never unpacked, dpkg alone cannot configure: the notice
  // names `apt-get -f install` too.
  test('make deps stopped between two dpkg passes where dpkg lacks a dependency names apt-get -f install too', { timeout: 300_000 }, async () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'hold-between-passes'), '');
    writeFileSync(join(scratch, 'broken-dependencies'), '');
    const { child, run, exited } = startDeps(PARTS, { wrap: AS_ROOT });
    try {
      await until(() => existsSync(join(scratch, 'between-passes')), child, run, 'it got there');
      process.kill(-child.pid, 'SIGINT');
      const [, endedBy] = await exited;
      assert.equal(endedBy, 'SIGINT');
      assert.ok(run.stderr.includes('apt-get ended before dpkg had configured what it unpacked (nuvari-fake-package): `dpkg --configure -a` configures it, then `apt-get -f install` installs what they lack\n'), run.stderr);
    } finally {
      rmSync(join(scratch, 'hold-between-passes'), { force: true });
      killLeft();
    }
  });

  // A Ctrl+C typed at a terminal: a 0x03 that script(1) writes to the master of the pseudo-terminal
  // on which make deps runs as the terminal's foreground, while dpkg works, as root or through a sudo
  // that has the terminal (use_pty, as Debian's), or with its output piped to a tee in the same
  // foreground (`make deps 2>&1 | tee log`), which the Ctrl+C ends. A perl beside it, which system()
  // has ignore INT, writes how make deps ended (a wait status) to `ended`.
  for (const { as, wrap, tee = false } of [{ as: 'as root', wrap: AS_ROOT }, { as: 'through sudo', wrap: THROUGH_SUDO }, { as: 'as root, its output piped to a tee', wrap: AS_ROOT, tee: true }]) {
    test(`a Ctrl+C typed at the terminal while dpkg works stops make deps whole once dpkg has ended, ${as}`, { timeout: 300_000 }, async () => {
      markUpdated(1);
      holdDpkg('--configure');
      for (const [name, text] of Object.entries(PARTS)) writeFileSync(join(scratch, 'scripts/deps', `${name}.sh`), `${text}\n`);
      if (wrap === AS_ANOTHER_ACCOUNT) asAnotherAccount();
      const ended = join(scratch, 'ended');
      const log = join(scratch, 'log');
      const wrapper = `${tee ? '' : 'exec '}${wrap.join(' ')} perl -e 'system(@ARGV); open(my $ended, ">", "${ended}") or die "$!"; print $ended "$?\\n"' bash '${join(scratch, 'scripts/install-deps.sh')}'${tee ? ` 2>&1 | tee '${log}'` : ''}`;
      const child = spawn('script', ['-qfec', wrapper, '/dev/null'], { env: environment({ SHELL: '/bin/bash' }), stdio: ['pipe', 'pipe', 'pipe'], detached: true });
      const run = { stdout: '', stderr: '' };
      for (const stream of ['stdout', 'stderr']) child[stream].on('data', (chunk) => { run[stream] += chunk; });
      // Once `script` has ended and all it passed on has been read.
      const exited = once(child, 'close');
      try {
        await until(DPKG_AT_WORK, child, run, 'dpkg began');
        assert.match(run.stdout, /Setting up nuvari-fake-package \(1\.0\) \.\.\./, 'dpkg names what it sets up while it works');
        child.stdin.write('\x03');
        await releaseDpkgOnInt(child, run);
        await exited;
        assert.equal(readFileSync(ended, 'utf8'), '2\n', `ended by INT:\n${run.stdout}`);
        assert.deepEqual(calls(), ['install'], 'no update, no second install');
        assert.doesNotMatch(run.stdout, /part . done/, 'nothing after the stop');
        assert.deepEqual(noted('dpkg-signals'), [], 'dpkg never signalled');
        assert.doesNotMatch(dpkgStatus(), /unpacked|half/, 'installed whole');
        assert.deepEqual(processesLeft(), []);
        if (tee) assert.match(readFileSync(log, 'utf8'), /^Setting up nuvari-fake-package \(1\.0\) \.\.\.\r?$/m, 'the log holds what came before the Ctrl+C');
      } finally {
        child.stdin.end();
        killLeft();
      }
    });
  }

  // apt-get killed while dpkg works (the OOM killer's KILL, a crash's ABRT): no stop, a failure,
  // said with the signal's name and what dpkg left unconfigured; it is not tried again, and no part
  // runs, nor waited for where dpkg, left behind, holds its locks (a process that takes them as
  // apt-get is killed).
  for (const { signal, as, wrap } of [{ signal: 'KILL', as: 'as root', wrap: AS_ROOT }, { signal: 'ABRT', as: 'through sudo', wrap: THROUGH_SUDO }]) {
    test(`apt-get ended by SIG${signal} while dpkg works, ${as}, fails make deps, which says so`, { timeout: 300_000 }, async () => {
      markUpdated(1);
      holdDpkg('--unpack');
      const { child, run, exited } = startDeps(PARTS, { wrap, env: { NUVARI_APT_LOCK_SECONDS: '20' } });
      let holder;
      try {
        await until(DPKG_AT_WORK, child, run, 'dpkg began');
        holder = await holdLocks(DPKG_LOCKS(), 300);
        spawnSync('pkill', [`-${signal}`, '-x', '-s', String(child.pid), 'apt-get']);
        rmSync(join(scratch, 'hold-dpkg'));
        assert.deepEqual(await exited, [1, null], run.stderr);
        assert.match(run.stderr, new RegExp(`^apt-get install ended by SIG${signal}$`, 'm'));
        assert.ok(run.stderr.includes(`apt-get ended before dpkg had configured what it unpacked (nuvari-fake-package): \`${wrap === THROUGH_SUDO ? 'sudo ' : ''}dpkg --configure -a\` configures it\n`), run.stderr);
        assert.deepEqual(calls(), ['install'], 'not tried again');
        assert.doesNotMatch(run.stderr, /is (still )?held by/, 'no wait');
        assert.doesNotMatch(run.stdout, /part . done/);
      } finally {
        holder?.stop();
        killLeft();
      }
    });
  }

  // A maintainer script that starts a daemon as an init script does where no systemd runs: no part
  // of make deps, whose stop neither signals it nor waits for it.
  test('make deps stopped while dpkg works neither signals nor waits for a daemon that a maintainer script started', { timeout: 300_000 }, async () => {
    markUpdated(1);
    writeFileSync(join(scratch, 'installing-seconds'), '3');
    writeFileSync(join(scratch, 'daemon'), '');
    const { child, run, exited } = startDeps(PARTS, { wrap: AS_ROOT });
    try {
      await until(() => pidIn('daemon-pid'), child, run, 'the daemon began');
      const daemon = pidIn('daemon-pid');
      process.kill(child.pid, 'SIGTERM');
      const [, endedBy] = await exited;
      assert.equal(endedBy, 'SIGTERM', run.stderr);
      assert.deepEqual(noted('daemon-signals'), []);
      assert.ok(runs(daemon), 'the daemon still runs');
      assert.doesNotMatch(dpkgStatus(), /unpacked|half/, 'installed whole');
    } finally {
      killLeft();
    }
  });

  // Stopped while the parts run: each part's process group gets TERM; what outlives it is named
  // after a few seconds and left running.
  test('make deps stopped by TERM while the parts run ends them, and names a process that outlives its TERM', { timeout: 300_000 }, async () => {
    const parts = {
      d: 'install_part() { bash -c \'trap "" TERM; echo $$ >"$FAKE_APT/stubborn-pid"; while :; do sleep 0.1; done\' & wait; }',
      e: 'install_part() { sleep 600; }',
    };
    const { child, run, exited } = startDeps(parts);
    try {
      await until(() => pidIn('stubborn-pid'), child, run, 'it got there');
      const stubborn = pidIn('stubborn-pid');
      process.kill(child.pid, 'SIGTERM');
      const [, endedBy] = await exited;
      assert.equal(endedBy, 'SIGTERM');
      assert.match(run.stderr, new RegExp(`^make deps stopped, leaving running what has not ended 10 s after its TERM: (\\d+ \\(\\w+\\), )*${stubborn} \\(bash\\)(, \\d+ \\(\\w+\\))*$`, 'm'));
      assert.ok(runs(stubborn), 'left running');
      assert.deepEqual(processesLeft().filter((left) => !left.startsWith(`${stubborn} `) && !left.endsWith(' sleep')), [], 'the other part ended');
    } finally {
      killLeft();
    }
  });
});
