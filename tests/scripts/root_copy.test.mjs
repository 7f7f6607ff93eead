// Root's make in another account's clone (scripts/root-copy.sh): for the clone's owner alone (sudo's
// SUDO_UID, or NUVARI_TRUST_CLONE_OWNER=1), every goal runs in a copy of root's own, brought in step
// with the clone at each run (history, tracked and untracked files, uncommitted changes, links as
// links; what git ignores in the copy stays, what the clone no longer has goes), and nothing in the
// clone is created, changed or removed, at any moment, however the run ends; `make clean` removes the
// copy; anyone else is refused before anything runs. The clone is a git clone of this repository
// with the Makefile and scripts under test, owned by uid 65534; its make deps is a stand-in that
// notes where it runs and writes as a build does. Root's home is a folder of the test's own, bound
// over /root in a mount namespace of its own.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, symlinkSync, unlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { processesMarkedBy } from './processes.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const OWNER = 65534;
const AS_OWNER = ['setpriv', `--reuid=${OWNER}`, `--regid=${OWNER}`, '--clear-groups'];
const { MAKEFLAGS, MAKELEVEL, NUVARI_MAKE_SHELL, NUVARI_APT_WAITERS, SUDO_UID, SUDO_GID, SUDO_USER, SUDO_COMMAND, NUVARI_TRUST_CLONE_OWNER, XDG_CACHE_HOME, ...cleanEnv } = process.env;
const sudoBy = (account) => ({ SUDO_UID: String(account), SUDO_GID: String(account), SUDO_USER: `uid-${account}`, SUDO_COMMAND: '/usr/bin/make' });
// The files under test, as this tree has them, over the clone's.
const UNDER_TEST = ['Makefile', 'scripts/make-shell.sh', 'scripts/root-copy.sh'];
// make deps' stand-in: where it runs, as whom, with which HOME, what it found of an earlier run, and
// then what a build writes: an ignored build folder and a file that git would track. With
// `sleep-seconds` in its folder, it sleeps that long between writes.
const DEPS = [
  'mkdir -p build',
  'echo "$PWD $(id -u) $HOME" >build/where',
  '[ -e left-by-root ] && echo found >>build/found-left || echo none >>build/found-left',
  'touch build/made',
  'for n in 1 2 3 4 5; do echo "$n" >left-by-root; [ ! -e sleep-seconds ] || sleep "$(cat sleep-seconds)"; done',
].join('\n');

// Every entry below FOLDER as "PATH inode uid mode size mtime ctime link", links not followed: a
// change, or a chown and back, shows.
function snapshot(folder) {
  return readdirSync(folder, { recursive: true }).sort().map((path) => {
    const entry = lstatSync(join(folder, path));
    const link = entry.isSymbolicLink() ? readlinkSync(join(folder, path)) : '';
    return `${path} ${entry.ino} ${entry.uid} ${entry.mode.toString(8)} ${entry.isDirectory() ? '' : `${entry.size} ${entry.mtimeMs}`} ${entry.ctimeMs} ${link}`;
  });
}

// Asserts that the snapshots AFTER and BEFORE are the same, naming the first entry that differs.
function assertUnchanged(after, before, what) {
  const differs = after.find((line, i) => line !== before[i]) ?? before.find((line, i) => line !== after[i]);
  assert.ok(after.length === before.length && differs === undefined, `${what}: ${differs} (of ${before.length} entries, now ${after.length})`);
}

// The text of /proc/PID/FILE, or '' where the process has ended.
function procOf(pid, file) {
  try { return readFileSync(`/proc/${pid}/${file}`, 'latin1'); } catch { return ''; }
}

describe('root\'s make in another account\'s clone', { skip: process.getuid() !== 0 && 'needs root: makes a clone of another account\'s and runs root\'s make there' }, () => {
  let scratch;
  let clone;
  let rootHome;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-root-copy-'));
    chmodSync(scratch, 0o755);
    rootHome = join(scratch, 'root-home');
    mkdirSync(rootHome, { mode: 0o700 });
    clone = join(scratch, 'the owner\'s clone');
    const cloned = spawnSync('git', ['clone', '-q', '--no-hardlinks', repo, clone], { encoding: 'utf8' });
    assert.equal(cloned.status, 0, cloned.stderr);
    for (const file of UNDER_TEST) copyFileSync(join(repo, file), join(clone, file));
    writeFileSync(join(clone, 'scripts/install-deps.sh'), `${DEPS}\n`);
    writeFileSync(join(clone, 'untracked-file'), 'the owner\'s\n');
    symlinkSync('/etc/hostname', join(clone, 'a-link'));
    mkdirSync(join(clone, 'build'));
    writeFileSync(join(clone, 'build/owners-build'), '');
    assert.equal(spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, clone]).status, 0);
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  // ARGS in a mount namespace with the test's root home over /root; make with ARGS in FOLDER, as root
  // with ENV, there.
  const inNamespace = (args) => ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', 'mount --bind "$0" /root && exec "$@"', rootHome, ...args];
  const rootMakeIn = (folder, env, ...args) => {
    const [program, ...rest] = inNamespace(['make', '--no-print-directory', '-C', folder, ...args]);
    return spawnSync(program, rest, { encoding: 'utf8', env: { ...cleanEnv, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  };
  const rootMake = (env, ...args) => rootMakeIn(clone, env, ...args);
  const copies = () => join(rootHome, '.cache/nuvari/root-copies');
  const theCopy = () => {
    const found = existsSync(copies()) ? readdirSync(copies()).filter((name) => !name.endsWith('.clone')) : [];
    assert.equal(found.length, 1, `one copy: ${found}`);
    return join(copies(), found[0]);
  };

  // Where the copy lies over /root.
  const seenAt = (copy) => copy.replace(rootHome, '/root');

  test('runs make deps in a copy of root\'s own, with the clone\'s files, history and links, and writes nothing in the clone', () => {
    const before = snapshot(clone);
    const run = rootMake(sudoBy(OWNER), 'deps');
    assert.equal(run.status, 0, run.stderr);
    assertUnchanged(snapshot(clone), before, 'the clone as it was');
    const copy = theCopy();
    assert.ok(run.stderr.includes(`\nroot's make ran in its own copy of this clone, ${seenAt(copy)}: \`sudo make clean\` removes it\n`), run.stderr);
    assert.equal(readFileSync(join(copy, 'build/where'), 'utf8'), `${seenAt(copy)} 0 /root\n`);
    assert.equal(statSync(copies()).mode & 0o777, 0o700);
    assert.deepEqual(snapshot(copy).filter((line) => line.split(' ')[2] !== '0').slice(0, 3), [], 'every entry of the copy is root\'s');
    assert.equal(readFileSync(join(copy, 'untracked-file'), 'utf8'), 'the owner\'s\n');
    assert.equal(readlinkSync(join(copy, 'a-link')), '/etc/hostname', 'a link copied as a link');
    assert.equal(readFileSync(join(copy, 'scripts/install-deps.sh'), 'utf8'), `${DEPS}\n`, 'the uncommitted stand-in');
    assert.equal(existsSync(join(copy, 'build/owners-build')), false, 'what git ignores stays the owner\'s');
    const log = spawnSync('git', ['-C', copy, 'log', '--format=%H', '-1'], { encoding: 'utf8' });
    assert.match(log.stdout, /^[0-9a-f]{40}\n$/, log.stderr);
    assert.equal(log.stdout, spawnSync('git', ['-c', 'safe.directory=*', '-C', clone, 'log', '--format=%H', '-1'], { encoding: 'utf8' }).stdout, 'the history');
  });

  test('a second run brings the copy in step: what the clone no longer has goes, what git ignores stays', () => {
    const copy = theCopy();
    const owner = (script, ...args) => {
      const run = spawnSync(AS_OWNER[0], [...AS_OWNER.slice(1), 'sh', '-c', script, ...args], { cwd: clone, encoding: 'utf8' });
      assert.equal(run.status, 0, run.stderr);
    };
    const outside = join(scratch, 'the owner\'s folder outside');
    mkdirSync(join(outside, 'kept'), { recursive: true });
    owner('rm README.md && echo more >>CONTRIBUTING.md && rm untracked-file && echo new >new-file && rm -r tools && mv bench benchmarks && rm -r fuzz && ln -s "$0" fuzz && git -c core.splitIndex=true update-index --split-index', outside);
    const outsideBefore = snapshot(outside);
    const before = snapshot(clone);
    const run = rootMake(sudoBy(OWNER), 'deps');
    assert.equal(run.status, 0, run.stderr);
    assertUnchanged(snapshot(clone), before, 'the clone as it was');
    assert.equal(existsSync(join(copy, 'README.md')), false);
    assert.equal(existsSync(join(copy, 'untracked-file')), false);
    assert.equal(readFileSync(join(copy, 'CONTRIBUTING.md'), 'utf8'), readFileSync(join(clone, 'CONTRIBUTING.md'), 'utf8'));
    assert.equal(readFileSync(join(copy, 'new-file'), 'utf8'), 'new\n');
    assert.equal(existsSync(join(copy, 'tools')), false, 'a folder the owner removed');
    assert.deepEqual([existsSync(join(copy, 'bench')), existsSync(join(copy, 'benchmarks/make_shell.sh'))], [false, true], 'a folder the owner renamed');
    assert.equal(readlinkSync(join(copy, 'fuzz')), outside, 'a folder the owner replaced by a link, copied as the link');
    assertUnchanged(snapshot(outside), outsideBefore, 'what the link names, untouched');
    assert.deepEqual(readFileSync(join(copy, 'build/found-left'), 'utf8').split('\n'), ['none', 'none', ''], 'the file the first run wrote, which git would track, went before the second');
    assert.ok(existsSync(join(copy, 'build/made')), 'the copy\'s build stays');
  });

  test('a temporary folder in the clone that the environment names, repeated goals and a clone gone: root writes nowhere but its copies', () => {
    const tmp = join(clone, 'tmp-of-the-owner');
    mkdirSync(tmp);
    spawnSync('chown', [`${OWNER}:${OWNER}`, tmp]);
    const before = snapshot(clone);
    const run = rootMake({ ...sudoBy(OWNER), TMPDIR: tmp }, 'deps', 'deps');
    assert.equal(run.status, 0, run.stderr);
    assert.doesNotMatch(run.stderr, /overriding|Nothing to be done/, 'each goal once');
    assertUnchanged(snapshot(clone), before, 'the clone as it was');
    const copy = theCopy();
    assert.deepEqual(readFileSync(join(copy, 'build/found-left'), 'utf8').trim().split('\n').length, 3, 'make deps ran');
    // A copy whose clone has gone goes at the next run of root's make for another clone.
    mkdirSync(join(copies(), 'gone-0000000000000000'));
    writeFileSync(join(copies(), 'gone-0000000000000000.clone'), `${join(scratch, 'a clone removed')}\n`);
    assert.equal(rootMake(sudoBy(OWNER), 'deps').status, 0);
    assert.deepEqual(readdirSync(copies()).filter((name) => name.startsWith('gone-')), []);
    rmSync(tmp, { recursive: true });
  });

  // A TERM to root's make (a kill, a service manager's stop) while the copy's recipe runs ends every
  // process of it before make ends.
  test('a TERM to root\'s make ends every process of the copy\'s recipe before make ends', { timeout: 60_000 }, async () => {
    writeFileSync(join(clone, 'sleep-seconds'), '30');
    spawnSync('chown', [`${OWNER}:${OWNER}`, join(clone, 'sleep-seconds')]);
    const mark = `nuvari-root-copy-term-${process.pid}`;
    const marked = () => processesMarkedBy(mark);
    let make;
    try {
      const [program, ...rest] = inNamespace(['make', '--no-print-directory', '-C', clone, 'deps']);
      make = spawn(program, rest, { env: { ...cleanEnv, ...sudoBy(OWNER), NUVARI_TEST_RUN: mark }, detached: true, stdio: 'ignore' });
      const exited = once(make, 'exit');
      for (const end = Date.now() + 30_000; !existsSync(join(theCopy(), 'left-by-root')) || !marked().some((pid) => procOf(pid, 'stat').includes('(sleep)')); await sleep(100)) {
        assert.ok(Date.now() < end, 'the copy\'s recipe never began its sleep');
      }
      // unshare forked make, and waits for it.
      const rootMakePid = marked().find((pid) => procOf(pid, 'stat').includes('(make)') && !procOf(pid, 'environ').includes('MAKELEVEL='));
      assert.ok(rootMakePid, 'root\'s make found');
      process.kill(Number(rootMakePid), 'SIGTERM');
      await exited;
      assert.deepEqual(marked(), [], 'every process of the run ended with make');
    } finally {
      try { process.kill(-make.pid, 'SIGKILL'); } catch { /* the group has ended */ }
      for (const pid of marked()) try { process.kill(Number(pid), 'SIGKILL'); } catch { /* ended */ }
      unlinkSync(join(clone, 'sleep-seconds'));
    }
  });

  for (const { who, env, args = [] } of [
    { who: 'root without sudo', env: {} },
    { who: 'another account through sudo', env: sudoBy(65533) },
  ]) {
    test(`refuses ${who} before anything runs, naming the clone's owner`, () => {
      const before = snapshot(rootHome);
      const run = rootMake(env, ...args, 'deps');
      assert.equal(run.status, 2, run.stderr);
      assert.match(run.stderr, /^This clone is \S+'s \(uid 65534\): as root, make would run its code .* Nothing was run\.$/m);
      assert.match(run.stderr, /`sudo make NUVARI_TRUST_CLONE_OWNER=1 …`/);
      assertUnchanged(snapshot(rootHome), before, 'no copy made or changed');
    });
  }

  test('runs for whomever the user trusts with NUVARI_TRUST_CLONE_OWNER=1, and `make clean` removes the copy alone', () => {
    const before = snapshot(clone);
    const run = rootMake({}, 'NUVARI_TRUST_CLONE_OWNER=1', 'deps');
    assert.equal(run.status, 0, run.stderr);
    const copy = theCopy();
    const cleaned = rootMake(sudoBy(OWNER), 'clean');
    assert.equal(cleaned.status, 0, cleaned.stderr);
    assert.equal(cleaned.stderr, `removed root's copy of this clone, ${seenAt(copy)}\n`);
    assert.equal(existsSync(copy), false);
    assertUnchanged(snapshot(clone), before, 'the clone as it was');
  });

  // A look at the clone every 20 ms while root's make runs, until a SIGKILL of every process of the
  // namespace's run at some moment of it: never an entry of root's in the clone, nor a change.
  for (const killAfter of [150, 600, 1500, 3000]) {
    test(`a SIGKILL of root's make and all its processes ${killAfter} ms in leaves the clone as it was`, { timeout: 60_000 }, async () => {
      writeFileSync(join(clone, 'sleep-seconds'), '1');
      spawnSync('chown', [`${OWNER}:${OWNER}`, join(clone, 'sleep-seconds')]);
      const before = snapshot(clone);
      try {
        const [program, ...rest] = inNamespace(['make', '--no-print-directory', '-C', clone, 'deps']);
        const make = spawn(program, rest, { env: { ...cleanEnv, ...sudoBy(OWNER) }, detached: true, stdio: 'ignore' });
        const exited = once(make, 'exit');
        for (const end = Date.now() + killAfter; Date.now() < end; await sleep(20)) {
          assertUnchanged(snapshot(clone), before, 'the clone as it was while root\'s make ran');
        }
        process.kill(-make.pid, 'SIGKILL');
        await exited;
        assertUnchanged(snapshot(clone), before, 'the clone as it was after the kill');
      } finally {
        unlinkSync(join(clone, 'sleep-seconds'));
      }
    });
  }

  test('a linked worktree is copied with its own HEAD, and its repository is only read', () => {
    const worktree = join(scratch, 'the owner\'s worktree');
    mkdirSync(worktree);
    spawnSync('chown', [`${OWNER}:${OWNER}`, worktree]);
    const added = spawnSync(AS_OWNER[0], [...AS_OWNER.slice(1), 'git', '-C', clone, 'worktree', 'add', '-q', '--detach', worktree, 'HEAD~1'], { encoding: 'utf8' });
    assert.equal(added.status, 0, added.stderr);
    for (const file of UNDER_TEST) copyFileSync(join(repo, file), join(worktree, file));
    writeFileSync(join(worktree, 'scripts/install-deps.sh'), 'mkdir -p build && echo "$PWD" >build/where\n');
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, worktree]);
    const before = [...snapshot(clone), ...snapshot(worktree)];
    const run = rootMakeIn(worktree, sudoBy(OWNER), 'deps');
    assert.equal(run.status, 0, run.stderr);
    assertUnchanged([...snapshot(clone), ...snapshot(worktree)], before, 'the clone and worktree as they were');
    const copy = readdirSync(copies()).map((name) => join(copies(), name)).find((path) => path.includes('worktree'));
    assert.ok(copy, run.stderr);
    const head = (folder) => spawnSync('git', ['-c', 'safe.directory=*', '-C', folder, 'rev-parse', 'HEAD'], { encoding: 'utf8' }).stdout;
    assert.equal(head(copy), head(worktree));
    assert.notEqual(head(copy), head(clone));
  });
});
