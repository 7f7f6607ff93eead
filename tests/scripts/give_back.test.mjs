// `sudo make …` in another account's clone: however a recipe ends (here the suites fail, or a signal
// stops the run half-way), every file, folder and link root made in the clone during the recipe goes
// back to the clone's owner, so that the owner's own `make` can write there again, hard links of the
// run's own included; a link is given itself, never the file it names, and another account's file
// stays that account's. A run cut off before it gave its files back (a SIGKILL of make's shell, of
// the whole run, of its record's keeper too), or whose process outlives it and writes later, has
// them given back by the next whole root run, with its record kept in folders of root's that root
// alone may write (the tests' own /var/lib), by the clone's file system id, inode and generation.
// What of root's was born outside every run (moved into the clone by its owner, before or during
// the run, or written after a cut-off run ended), a device node, and a file with a link that may be
// outside the clone stay root's, named; where nothing could be given back (no birth time,
// overlayfs, hard links unprotected, no walk that leaves out what is mounted), the recipe does not
// run, and the hand-back says why before, unless NUVARI_KEEP_ROOT_FILES=1. The
// clone holds the real Makefile and scripts/give-back-to-owner.sh with its walk; its dependency
// step, CMake and suites are stand-ins that make files as the real ones do. And the clone's owner,
// swapping folders for links while root gives the files back, the clone itself among them, has
// nothing outside the clone given to them, nor another account's folder exchanged with root's; a
// file of root's they hard-linked into the clone stays root's. What root mounted below the clone
// keeps its owners; where no walk can leave it out, nothing is given back, and the hand-back says
// why; a message that meets a closed pipe ends no wait nor walk; files deleted meanwhile are passed
// over; the hand-back runs none of the commands the PATH holds, and a TERM after the recipe has ended
// reaches no process that took its number; and the recipe runs with bash, make's SHELL, in root's
// own clone (overlayfs too) untouched and unrecorded. In a clone of one's own, a kill of make ends
// all of its recipe before make ends.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { basename, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { installFakeApt } from './fake_apt.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const OWNER = 65534;
const OTHER = 65533;
const AS_OWNER = ['setpriv', `--reuid=${OWNER}`, `--regid=${OWNER}`, '--clear-groups'];
// What a machine may lack for a test, each said the same way every time, so that CI can allow it
// (scripts/run-suites.sh); the kernel's own words go to the test's diagnostics.
const NO_BIND_OVER_PROC_SYS = 'the kernel lets root bind no file over /proc/sys/fs/protected_hardlinks in a mount namespace of its own';
const NO_LOOP_DEVICE = 'the machine mounts no file system image for the test (no loop device)';
const NO_OVERLAY = 'the kernel lets root mount no overlay file system in a mount namespace of its own';
// What the test's own mount program says where the kernel refuses root a mount (EPERM, EACCES), as
// in a container.
const MOUNT_NOT_PERMITTED = /^mount .*: (Operation not permitted|Permission denied)$/m;
// Where root keeps the records of its runs in other accounts' clones.
const MACHINE_RECORDS = '/var/lib/nuvari-build';

// The processes whose parent is PID, from the kernel's process table.
function childrenOf(pid) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
    if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]) === pid) found.push(Number(entry));
  }
  return found;
}

// make's `test` in CLONE with ENV, through WRAP, in a process group of its own as a terminal's foreground job:
// the child, its exit, what it has written so far (`output`), and `underWay`, which settles once its
// build's stand-in has said `nuvari-build-under-way`, or fails once make has ended before.
function startMakeTest(clone, env, wrap = []) {
  const [program, ...args] = [...wrap, 'make', '--no-print-directory', '-C', clone, 'test'];
  const make = spawn(program, args, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { make, output: '', exited: once(make, 'exit') };
  make.stderr.on('data', (chunk) => { run.output += chunk; });
  run.underWay = new Promise((resolve, reject) => {
    make.stdout.on('data', (chunk) => {
      run.output += chunk;
      if (run.output.includes('nuvari-build-under-way')) resolve();
    });
    run.exited.then(() => reject(new Error(`make ended before its build was under way:\n${run.output}`)));
  });
  return run;
}

// Every path below FOLDER, from it, sorted; none where FOLDER is absent.
function listing(folder) {
  return existsSync(folder) ? readdirSync(folder, { recursive: true }).sort() : [];
}

// Every path below FOLDER whose owner is UID, links included, not followed.
function ownedBy(folder, uid) {
  const found = [];
  for (const entry of readdirSync(folder, { withFileTypes: true })) {
    const path = join(folder, entry.name);
    if (lstatSync(path).uid === uid) found.push(path);
    if (entry.isDirectory()) found.push(...ownedBy(path, uid));
  }
  return found;
}

describe('make as root in another account\'s clone', { skip: process.getuid() !== 0 && 'needs root: makes files of several accounts' }, () => {
  let scratch;
  let outside;
  let varLib;
  let machineRecords;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-give-back-'));
    chmodSync(scratch, 0o755);
    outside = join(scratch, 'root-file-outside');
    writeFileSync(outside, '');
    varLib = join(scratch, 'var-lib');
    mkdirSync(varLib);
    machineRecords = listing(MACHINE_RECORDS);
  });
  after(() => {
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(listing(MACHINE_RECORDS), machineRecords, `the machine's ${MACHINE_RECORDS}, which no test may write`);
  });

  // Root keeps the records of its runs in other accounts' clones below /var/lib: every hand-back
  // that the tests run there has a folder of the test's own in its place, in a mount namespace of
  // its own. The start of such a command line, and the line of a shell script that mounts it.
  const varLibWrap = (folder = varLib) => ['/usr/bin/unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c', '/bin/mount --bind "$0" /var/lib && exec "$@"', folder];
  const ownVarLib = (program, args, folder = varLib) => {
    const [wrapper, ...rest] = [...varLibWrap(folder), program, ...args];
    return [wrapper, rest];
  };
  const bindVarLib = (folder = varLib) => `/bin/mount --bind '${folder}' /var/lib || { echo "the test's own /var/lib is not mounted" >&2; exit 99; }`;

  // The folder of the records of CLONE's root runs in the test's own /var/lib, found by the clone's
  // inode, the second part of its key.
  const recordsOf = (clone) => {
    const records = join(varLib, 'nuvari-build/root-runs');
    return join(records, readdirSync(records).find((key) => key.split('-')[1] === String(statSync(clone).ino)));
  };

  // Once the record RECORD is free: every process of its run has ended, its keeper too, and its end
  // is set.
  async function whenFree(record) {
    for (const end = Date.now() + 120_000; spawnSync('flock', ['--nonblock', record, 'true']).status !== 0; await sleep(100)) assert.ok(Date.now() < end, `${record} is still held`);
  }

  // A clone named NAME of OWNER with the real Makefile and hand-back, the given stand-in for CMake on
  // the PATH of make's run, and a file of another account.
  function makeClone(name, cmake) {
    const clone = join(scratch, name);
    mkdirSync(join(clone, 'scripts/lib'), { recursive: true });
    mkdirSync(join(clone, 'bin'));
    for (const file of ['Makefile', 'scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl']) copyFileSync(join(repo, file), join(clone, file));
    writeFileSync(join(clone, 'scripts/install-deps.sh'), 'mkdir -p page/node_modules/vite && touch page/node_modules/vite/index.js\n');
    writeFileSync(join(clone, 'scripts/run-suites.sh'), 'mkdir -p build/suite-logs && touch build/suite-logs/cpp.log\nexit 3\n');
    writeFileSync(join(clone, 'bin/cmake'), `#!/bin/bash\n${cmake}\n`);
    chmodSync(join(clone, 'bin/cmake'), 0o755);
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, clone]);
    writeFileSync(join(clone, 'others'), '');
    spawnSync('chown', [`${OTHER}:${OTHER}`, join(clone, 'others')]);
    const { MAKEFLAGS, MAKELEVEL, ...env } = process.env;
    return { clone, env: { ...env, PATH: `${join(clone, 'bin')}:${process.env.PATH}` } };
  }

  function assertGivenBack(clone, paths) {
    for (const path of paths) {
      const info = lstatSync(join(clone, path));
      assert.deepEqual([info.uid, info.gid], [OWNER, OWNER], path);
    }
    assert.deepEqual(ownedBy(clone, 0), [], 'no file of root\'s is left in the clone');
    assert.equal(statSync(outside).uid, 0, 'the file a link names');
    assert.equal(statSync(join(clone, 'others')).uid, OTHER);
  }

  test('gives root\'s files back when it ends, and fails as the suites did', () => {
    const { clone, env } = makeClone('failed', `mkdir -p build/dev/bin && touch build/dev/bin/agent && ln -sfn ${outside} build/dev/bin/nuvari-node`);
    const run = spawnSync(...ownVarLib('make', ['--no-print-directory', '-C', clone, 'test']), { encoding: 'utf8', env });
    assert.notEqual(run.status, 0, run.stdout + run.stderr);
    assert.match(run.stderr, /Error 3/);
    assertGivenBack(clone, ['page/node_modules/vite/index.js', 'build', 'build/dev/bin/agent', 'build/dev/bin/nuvari-node', 'build/suite-logs/cpp.log']);
  });

  // The build's CMake step makes its files, tells it is under way and waits; stopped, it takes
  // `linger` seconds to write one file more on its way out, after its shell has gone: that file is
  // given back too, as the hand-back awaits every process of the recipe.
  const stoppableBuild = (linger) => [
    `trap 'kill $waiting; sleep ${linger}; touch build/dev/stopped; exit 1' INT TERM HUP`,
    'mkdir -p build/dev/bin && touch build/dev/bin/agent',
    'sleep 600 & waiting=$!',
    'echo nuvari-build-under-way',
    'wait $waiting',
  ].join('\n');
  // The stop of make's run: SIGNAL to make's process group (`group`), to make alone (`make`), or to
  // the shell of make's recipe alone (`hand-back`), once the build is under way. With `closed`, make's
  // output goes to a pipe whose reader leaves then, as `sudo make test 2>&1 | tee log` when the same
  // Ctrl+C ends the tee, and the build lingers past the hand-back's first five seconds, when it says
  // why it waits.
  for (const { signal, to, as, closed = false, ends } of [
    { signal: 'SIGINT', to: 'group', as: 'Ctrl+C in the terminal', ends: { signal: 'SIGINT' } },
    { signal: 'SIGHUP', to: 'group', as: 'the terminal closed', ends: { signal: 'SIGHUP' } },
    { signal: 'SIGTERM', to: 'make', as: 'a kill of make', ends: { signal: 'SIGTERM' } },
    { signal: 'SIGTERM', to: 'hand-back', as: 'a kill of the recipe\'s shell', ends: { code: 2, says: /Terminated/ } },
    { signal: 'SIGINT', to: 'group', as: 'Ctrl+C in the terminal with the output\'s reader gone', closed: true, ends: {} },
  ]) {
    test(`gives root's files back when ${as} stops the run half-way (${signal} to ${to})`, { timeout: 180_000 }, async () => {
      const { clone, env } = makeClone(`stopped-${signal}-${to}${closed ? '-closed' : ''}`, stoppableBuild(closed ? 8 : 1));
      const run = startMakeTest(clone, env, varLibWrap());
      const { make, exited } = run;
      try {
        await run.underWay;
        if (closed) {
          make.stdout.destroy();
          make.stderr.destroy();
        }
        const target = { group: -make.pid, make: make.pid, 'hand-back': childrenOf(make.pid)[0] }[to];
        assert.ok(target, `make's recipe shell: ${childrenOf(make.pid)}`);
        process.kill(target, signal);
        const [code, endedBy] = await exited;
        if (ends.signal) assert.equal(endedBy, ends.signal, run.output);
        if (ends.code) assert.deepEqual([code, endedBy], [ends.code, null], run.output);
        if (ends.says) assert.match(run.output, ends.says);
        // A build that outlived the hand-back would write its file as root afterwards.
        for (let waited = 0; waited < 30 && !existsSync(join(clone, 'build/dev/stopped')); waited++) await sleep(1000);
      } finally {
        try { process.kill(-make.pid, 'SIGKILL'); } catch { /* the group has ended */ }
      }
      assert.ok(existsSync(join(clone, 'build/dev/stopped')), run.output);
      assertGivenBack(clone, ['page/node_modules/vite/index.js', 'build', 'build/dev/bin/agent', 'build/dev/stopped']);
    });
  }

  // The start of a shell line that runs the hand-back as some containers run root: without
  // CAP_SYS_ADMIN, so that the kernel refuses it a mount namespace.
  const withoutNamespaces = 'setpriv --bounding-set=-sys_admin';

  // What the hand-back says before the recipe where nothing could be given back, REASON's words
  // first: the recipe does not run, and the user is told what they can do.
  const refusal = (reason) => new RegExp(`^root's files in the clone would stay root's: ${reason}[^\\n]*\\.\\nNothing was run\\. Run make as the clone's owner \\(uid ${OWNER}\\), or, to leave the files that root makes here root's, as root with NUVARI_KEEP_ROOT_FILES=1`, 'm');

  // A tmpfs root mounted below the clone holds root's files, in a mount namespace of the test's own,
  // where the clone is a mount of its own, so that only what the test mounts is mounted on it. Where
  // root may make no mount namespace (as in some containers), the walk cannot leave out what is
  // mounted; where the namespace is made but the bind mount in it is refused (here the clone's mount
  // is detached, as a lazy unmount leaves it, and the kernel binds no mount of no namespace), it has
  // nothing to walk. Either is known before the recipe: it does not run, unless the user lets root's
  // files stay root's (NUVARI_KEEP_ROOT_FILES=1), and then nothing is given back, and nothing said.
  for (const { refused, mounted, keep = false, givenBack, says, as } of [
    { mounted: true, givenBack: true, as: 'a file system mounted below the clone keeps its owners' },
    { refused: 'namespace', mounted: false, givenBack: true, as: 'with no mount namespace and nothing mounted below the clone, root\'s files are given back' },
    { refused: 'namespace', mounted: true, says: (clone) => `${clone}/build/mounted is mounted below it`, as: 'with no mount namespace and a file system mounted below the clone, the recipe does not run, and it says why before' },
    { refused: 'bind mount', mounted: false, says: () => 'this machine lets root make a mount namespace but not bind-mount the clone\'s folder in it', as: 'with a mount namespace but no bind mount in it, the recipe does not run, and it says why before' },
    { refused: 'bind mount', mounted: false, keep: true, givenBack: false, as: 'with a mount namespace but no bind mount in it, the user who lets root\'s files stay root\'s has the recipe run and every file left as it is' },
  ]) {
    test(as, () => {
      const { clone } = makeClone(`mounted-${refused?.replace(' ', '-')}-${mounted}${keep ? '-kept' : ''}`, '');
      mkdirSync(join(clone, 'build/mounted'), { recursive: true });
      const inside = ['build/mounted/folder', 'build/mounted/folder/file'];
      const script = [
        'set -e',
        bindVarLib(),
        'mount --bind . . && cd "$PWD"',
        refused === 'bind mount' ? 'umount -l "$PWD"' : ':',
        mounted ? 'mount -t tmpfs nuvari-test-mount build/mounted' : ':',
        `if ${refused === 'namespace' ? withoutNamespaces : ''} bash scripts/give-back-to-owner.sh -c 'mkdir build/mounted/folder && touch build/mounted/folder/file build/roots'; then echo "hand-back 0"; else echo "hand-back $?"; fi`,
        `stat -c %u ${inside.join(' ')} build/roots 2>/dev/null || :`,
      ].join('\n');
      const run = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { cwd: clone, encoding: 'utf8', env: { ...process.env, ...(keep && { NUVARI_KEEP_ROOT_FILES: '1' }) } });
      assert.equal(run.status, 0, run.stderr);
      const [ended, ...owners] = run.stdout.trim().split('\n');
      if (says) {
        assert.deepEqual([ended, ...owners], ['hand-back 1'], `the recipe ran\n${run.stderr}`);
        assert.match(run.stderr, refusal(says(clone)));
        return;
      }
      assert.equal(ended, 'hand-back 0', run.stderr);
      assert.deepEqual(owners.map(Number), [...inside.map(() => (mounted || !givenBack ? 0 : OWNER)), givenBack ? OWNER : 0], run.stderr);
      if (keep) assert.equal(run.stderr, '');
    });
  }

  // The processes of the process group GROUP, from the kernel's process table.
  function processesOf(group) {
    const found = [];
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      let stat;
      try { stat = readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
      if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[2]) === group) found.push(Number(entry));
    }
    return found;
  }

  // A root run cut off before it gave its files back leaves its record, in a folder of root's that
  // root alone may write, and the next whole root run gives back what the cut-off one made together
  // with its own, and removes the record; the owner's own make writes the clone again. The cut: a
  // SIGKILL of make's shell once the build is under way, the run's other processes going on to their
  // end (the suites after the build, whose files no hand-back awaits); a SIGKILL of every process of
  // the run, which its record's keeper, in a session of its own, outlives to set the run's end; or
  // of every process and the keeper too, as a power cut leaves it, once the keeper's last beat has
  // set the record's end past the build's files. A file of root's that no root run made stays root's:
  // the clone's owner moves one, born before either run, into the clone during the first, and
  // another, that root writes three seconds after the first has ended, before the next.
  for (const { killed, left, as } of [
    { killed: 'shell', left: 'build/suite-logs/cpp.log', as: 'a SIGKILL of make\'s shell' },
    { killed: 'group', left: 'build/dev/bin/agent', as: 'a SIGKILL of every process of the run' },
    { killed: 'keeper', left: 'build/dev/bin/agent', as: 'a SIGKILL of every process of the run and of its record\'s keeper' },
  ]) {
    test(`a root run cut off by ${as} has its files given back by the next whole one`, { timeout: 180_000 }, async () => {
      const name = `cut-off-${killed}`;
      const theirs = join(scratch, name, 'theirs');
      const goOn = join(scratch, name, 'go-on');
      const { clone, env } = makeClone(`${name}/clone`, [
        'mkdir -p build/dev/bin && touch build/dev/bin/agent',
        `[ ! -e '${theirs}/roots-file' ] || ${AS_OWNER.join(' ')} mv '${theirs}/roots-file' .`,
        `[ ! -e '${goOn}' ] || exit 0`,
        'echo nuvari-build-under-way',
        `until [ -e '${goOn}' ]; do sleep 0.1; done`,
      ].join('\n'));
      mkdirSync(theirs);
      writeFileSync(join(theirs, 'roots-file'), 'root\'s');
      spawnSync('chown', [`${OWNER}:${OWNER}`, theirs]);
      const run = startMakeTest(clone, env, varLibWrap());
      const { make, exited } = run;
      let record;
      try {
        await run.underWay;
        const shell = childrenOf(make.pid)[0];
        assert.ok(shell, `make's recipe shell: ${childrenOf(make.pid)}`);
        record = join(recordsOf(clone), readdirSync(recordsOf(clone))[0]);
        if (killed === 'keeper') {
          // The keeper: the shell's child in a session of its own, once a beat has set the record's
          // end past the build's files.
          const keeper = childrenOf(shell).find((pid) => readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes('keep-record'));
          assert.ok(keeper, `the record's keeper among the shell's children: ${childrenOf(shell)}`);
          const built = statSync(join(clone, left), { bigint: true }).birthtimeNs;
          for (const end = Date.now() + 60_000; statSync(record, { bigint: true }).mtimeNs < built; await sleep(100)) assert.ok(Date.now() < end, 'the keeper never beat');
          process.kill(keeper, 'SIGKILL');
        }
        process.kill({ shell, group: -make.pid, keeper: -make.pid }[killed], 'SIGKILL');
        await exited;
        writeFileSync(goOn, '');
        for (const end = Date.now() + 120_000; processesOf(make.pid).length; await sleep(100)) assert.ok(Date.now() < end, `the run's processes never ended:\n${run.output}`);
      } finally {
        try { process.kill(-make.pid, 'SIGKILL'); } catch { /* the group has ended */ }
      }
      assert.equal(lstatSync(join(clone, left)).uid, 0, `the cut-off run left nothing of root's to give back\n${run.output}`);
      // Root's file, 0600, written in the owner's folder (as `sudo tar x` into a home) once the
      // cut-off run has ended, and moved into the clone by the owner.
      await whenFree(record);
      await sleep(3000);
      writeFileSync(join(theirs, 'later-file'), 'root\'s', { mode: 0o600 });
      const moved = spawnSync(AS_OWNER[0], [...AS_OWNER.slice(1), 'mv', join(theirs, 'later-file'), clone], { encoding: 'utf8' });
      assert.equal(moved.status, 0, moved.stderr);
      // Standard input no socket, as node's pipes are: bash would read the real ~/.bashrc as a remote
      // shell's, which the owner may not.
      const stdio = ['ignore', 'pipe', 'pipe'];
      const whole = spawnSync(...ownVarLib('make', ['--no-print-directory', '-C', clone, 'test']), { encoding: 'utf8', env, stdio });
      assert.match(whole.stderr, /Error 3/, whole.stdout + whole.stderr);
      assert.deepEqual(ownedBy(clone, 0).sort(), ['later-file', 'roots-file'].map((file) => join(clone, file)), whole.stderr);
      assert.match(whole.stderr, /^root's files of an earlier root run in the clone, made from .* until .* and cut off before it gave them back, go back too$/m);
      for (const file of ['later-file', 'roots-file']) assert.match(whole.stderr, new RegExp(`^\\./${file} stays root's: it was there before the run started$`, 'm'));
      // The records: root's folders that root alone may write, and none left of either run.
      const records = recordsOf(clone);
      assert.deepEqual([join(varLib, 'nuvari-build'), join(varLib, 'nuvari-build/root-runs'), records].map((folder) => [statSync(folder).uid, statSync(folder).mode & 0o777]), [[0, 0o700], [0, 0o700], [0, 0o700]]);
      assert.deepEqual(readdirSync(records), [], 'records left');
      // A temporary folder that the owner may write: the run's own lets other accounts only pass.
      const ownersTmp = join(scratch, name, 'tmp');
      mkdirSync(ownersTmp);
      spawnSync('chown', [`${OWNER}:${OWNER}`, ownersTmp]);
      const owners = spawnSync(AS_OWNER[0], [...AS_OWNER.slice(1), 'make', '--no-print-directory', '-C', clone, 'test'], { encoding: 'utf8', env: { ...env, TMPDIR: ownersTmp }, stdio });
      assert.doesNotMatch(owners.stderr, /denied/i);
      assert.match(owners.stderr, /Error 3/, owners.stdout + owners.stderr);
    });
  }

  // A process of the run that outlives the hand-back (here while the test's file is there) and then
  // writes in the clone as root: the hand-back gives back what the run made so far and keeps its
  // record, whose window stays open while that process runs and closes once it has ended; the next
  // root run gives its file back and removes the record.
  test('a process of the run that outlives the hand-back and writes later has its file given back by the next run', { timeout: 180_000 }, async () => {
    const { clone } = makeClone('outlived', '');
    const hold = join(scratch, 'outlived-hold');
    writeFileSync(hold, '');
    const handBack = (recipe) => spawnSync(...ownVarLib('bash', ['scripts/give-back-to-owner.sh', '-c', recipe]), { cwd: clone, encoding: 'utf8' });
    const first = handBack(`mkdir build && touch build/made; (while [ -e '${hold}' ]; do sleep 0.1; done; touch build/late) >/dev/null 2>&1 &`);
    const records = recordsOf(clone);
    const kept = readdirSync(records);
    try {
      assert.equal(first.status, 0, first.stderr);
      assert.equal(lstatSync(join(clone, 'build/made')).uid, OWNER, first.stderr);
      assert.equal(kept.length, 1, `the record of the run whose process goes on: ${kept}`);
    } finally {
      rmSync(hold);
    }
    await whenFree(join(records, kept[0]));
    assert.equal(lstatSync(join(clone, 'build/late')).uid, 0, 'the late file, before the next run');
    const next = handBack('true');
    assert.equal(next.status, 0, next.stderr);
    assert.equal(lstatSync(join(clone, 'build/late')).uid, OWNER, next.stderr);
    assert.match(next.stderr, /^root's files of an earlier root run in the clone, made from .* until .* and cut off before it gave them back, go back too$/m);
    assert.deepEqual(readdirSync(records), [], 'records left');
  });

  // A record of an earlier boot counts no later than this boot began, whatever its last change says
  // (a clock that was set back at the boot): a record of a run that started before this boot, left
  // with its last change a day ahead, has a file of root's born now, moved into the clone by its
  // owner, kept root's; the same record made in this boot has it given back.
  for (const { boot, given } of [
    { boot: 'an earlier', given: false },
    { boot: 'this', given: true },
  ]) {
    test(`a record of ${boot} boot counts ${given ? 'until its last change' : 'no later than this boot began'}`, () => {
      const name = `boot-${given ? 'this' : 'earlier'}`;
      const { clone } = makeClone(`${name}/clone`, '');
      const handBack = () => spawnSync(...ownVarLib('bash', ['scripts/give-back-to-owner.sh', '-c', 'true']), { cwd: clone, encoding: 'utf8' });
      assert.equal(handBack().status, 0, 'the run that makes the clone\'s folder of records');
      const thisBoot = readFileSync('/proc/sys/kernel/random/boot_id', 'utf8');
      const began = Number(readFileSync('/proc/stat', 'utf8').match(/^btime (\d+)$/m)[1]);
      const record = join(recordsOf(clone), `${began - 100}.000000000-1`);
      writeFileSync(record, given ? thisBoot : 'another boot\n');
      const dayAhead = Date.now() / 1000 + 86_400;
      utimesSync(record, dayAhead, dayAhead);
      const theirs = join(scratch, name, 'theirs');
      mkdirSync(theirs);
      spawnSync('chown', [`${OWNER}:${OWNER}`, theirs]);
      writeFileSync(join(theirs, 'roots-file'), 'root\'s', { mode: 0o600 });
      const moved = spawnSync(AS_OWNER[0], [...AS_OWNER.slice(1), 'mv', join(theirs, 'roots-file'), clone], { encoding: 'utf8' });
      assert.equal(moved.status, 0, moved.stderr);
      const run = handBack();
      assert.equal(run.status, 0, run.stderr);
      assert.equal(lstatSync(join(clone, 'roots-file')).uid, given ? OWNER : 0, run.stderr);
      assert.deepEqual(readdirSync(recordsOf(clone)), [], 'records left');
    });
  }

  // Root keeps the records of a clone's runs by the clone's key: its file system's own id, which no
  // renumbering of disks at a reboot changes, its inode, and that inode's generation, which a folder
  // made later at a freed inode does not share, as `stat -f` and `lsattr -v` tell them; where the file
  // system gives no generation (tmpfs), the clone's birth time stands in its place.
  test('keys the records of a clone by its file system\'s own id, its inode and the inode\'s generation', () => {
    const { clone } = makeClone('keyed', '');
    const run = spawnSync(...ownVarLib('bash', ['scripts/give-back-to-owner.sh', '-c', 'true']), { cwd: clone, encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    const [fileSystem, inode, generation] = basename(recordsOf(clone)).split('-');
    const fsid = spawnSync('stat', ['-f', '-c', '%i', clone], { encoding: 'utf8' });
    assert.equal(fsid.status, 0, fsid.stderr);
    const version = spawnSync('lsattr', ['-v', '-d', clone], { encoding: 'utf8' });
    const { ino, birthtimeNs } = statSync(clone, { bigint: true });
    const born = `${birthtimeNs / 1_000_000_000n}.${String(birthtimeNs % 1_000_000_000n).padStart(9, '0')}`;
    assert.deepEqual([fileSystem, inode, generation], [fsid.stdout.trim().padStart(16, '0'), String(ino), version.status === 0 ? version.stdout.trim().split(/\s+/)[0] : born], version.stderr);
  });

  // Root keeps its records only in folders of root's that root alone may write: where
  // /var/lib/nuvari-build is one that another account may write, the clone's owner could remove or
  // forge them, and the recipe does not run.
  test('a folder of records that another account than root may write has the recipe refused', () => {
    const { clone } = makeClone('records-open', '');
    const ownVar = join(scratch, 'records-open-var-lib');
    mkdirSync(join(ownVar, 'nuvari-build'), { recursive: true });
    chmodSync(join(ownVar, 'nuvari-build'), 0o777);
    const run = spawnSync(...ownVarLib('bash', ['scripts/give-back-to-owner.sh', '-c', 'mkdir build'], ownVar), { cwd: clone, encoding: 'utf8' });
    assert.equal(run.status, 1, run.stderr);
    assert.equal(existsSync(join(clone, 'build')), false, 'the recipe ran');
    assert.match(run.stderr, refusal('/var/lib/nuvari-build/root-runs/\\S+, where root records its run'));
  });

  // On overlayfs a file of a lower layer that is moved is copied up, born again: the clone's owner,
  // moving a 0600 file of root's from the lower layer into the clone during the recipe, would have it
  // given. The clone in an overlay mounted in a mount namespace of the test's own: the recipe does
  // not run, and the hand-back says why before; with NUVARI_KEEP_ROOT_FILES=1 it runs, and every file
  // stays root's, the one moved in too. Only the kernel's refusal (ENODEV: no overlayfs; EPERM,
  // EACCES: a container) skips the test.
  test('on overlayfs, whose birth times a rename changes, the recipe does not run, and it says why before', (t) => {
    const layers = join(scratch, 'overlay');
    for (const folder of ['lower/clone/scripts/lib', 'lower/theirs', 'upper', 'work', 'merged']) mkdirSync(join(layers, folder), { recursive: true });
    for (const file of ['scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl']) copyFileSync(join(repo, file), join(layers, 'lower/clone', file));
    writeFileSync(join(layers, 'lower/theirs/secret'), 'root\'s', { mode: 0o600 });
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, join(layers, 'lower/clone')]);
    spawnSync('chown', [`${OWNER}:${OWNER}`, join(layers, 'lower/theirs')]);
    const options = ['lower', 'upper', 'work'].map((layer) => `${layer}dir=${join(layers, layer)}`).join(',');
    const script = [
      bindVarLib(),
      `'${mounter()}' overlay '${join(layers, 'merged')}' overlay '${options}' || exit`,
      'set -e',
      `cd '${join(layers, 'merged/clone')}'`,
      `recipe='mkdir build && ${AS_OWNER.join(' ')} mv ../theirs/secret .'`,
      'bash scripts/give-back-to-owner.sh -c "$recipe" || echo "refused $?"',
      '[ ! -e build ] || echo "the recipe ran"',
      'NUVARI_KEEP_ROOT_FILES=1 bash scripts/give-back-to-owner.sh -c "$recipe"',
      'stat -c %u build secret',
    ].join('\n');
    const run = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { encoding: 'utf8' });
    if (run.status === 100) {
      assert.match(run.stderr, /^mount .*: (Operation not permitted|Permission denied|No such device)$/m, `the overlay's mount failed otherwise than by the kernel's refusal:\n${run.stderr}`);
      t.diagnostic(run.stderr);
      return t.skip(NO_OVERLAY);
    }
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, 'refused 1\n0\n0\n', run.stderr);
    assert.match(run.stderr, refusal('the clone\'s file system, overlayfs, gives a file of a lower layer that is moved a new birth time'));
  });

  // The recipe runs with bash, make's SHELL. In another account's clone, root's files go back, and
  // the run's record goes once the run has ended; in root's own clone, on any file system (overlayfs
  // too, where another account's clone has the recipe refused), the hand-back changes nothing, says
  // nothing and keeps no record. Each in a /var/lib of its own; only the kernel's refusal of the
  // overlay (ENODEV: no overlayfs; EPERM, EACCES: a container) skips a row.
  for (const { owner, overlay, as } of [
    { owner: OWNER, overlay: false, as: 'in another account\'s clone, giving root\'s files back' },
    { owner: 0, overlay: false, as: 'in root\'s own clone, untouched and unrecorded' },
    { owner: 0, overlay: true, as: 'in root\'s own clone on overlayfs, untouched and unrecorded' },
  ]) {
    test(`runs the recipe with bash, make's SHELL, ${as}`, (t) => {
      const top = join(scratch, `shell-${owner}${overlay ? '-overlay' : ''}`);
      const ownVar = join(top, 'var-lib');
      const source = join(top, overlay ? 'lower/clone' : 'clone');
      for (const folder of [ownVar, join(source, 'scripts/lib'), ...(overlay ? ['upper', 'work', 'merged'].map((layer) => join(top, layer)) : [])]) mkdirSync(folder, { recursive: true });
      for (const file of ['scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl']) copyFileSync(join(repo, file), join(source, file));
      spawnSync('chown', ['-R', `${owner}:${owner}`, source]);
      const options = ['lower', 'upper', 'work'].map((layer) => `${layer}dir=${join(top, layer)}`).join(',');
      const script = [
        bindVarLib(ownVar),
        overlay ? `'${mounter()}' overlay '${join(top, 'merged')}' overlay '${options}' || exit` : ':',
        'set -e',
        `cd '${join(top, overlay ? 'merged/clone' : 'clone')}'`,
        `bash scripts/give-back-to-owner.sh -c 'echo "\${BASH_VERSION:-not bash}" && mkdir build && touch build/made'`,
        'stat -c %u build build/made',
      ].join('\n');
      const run = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { encoding: 'utf8' });
      if (overlay && run.status === 100) {
        assert.match(run.stderr, /^mount .*: (Operation not permitted|Permission denied|No such device)$/m, `the overlay's mount failed otherwise than by the kernel's refusal:\n${run.stderr}`);
        t.diagnostic(run.stderr);
        return t.skip(NO_OVERLAY);
      }
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stderr, '');
      assert.match(run.stdout, new RegExp(`^\\d+\\.\\d+\\S*\\n${owner}\\n${owner}\\n$`));
      // Its records' folders, root's own clone's none, and no record.
      assert.deepEqual(listing(ownVar).map((path) => path.split('/').length), owner ? [1, 2, 3] : [], listing(ownVar).join('\n'));
    });
  }

  // The run makes root's folders at the places the clone's owner may rename (the clone's top and its
  // own page/), each holding many files, and root's folders outside the clone holding the same names,
  // and waits until the owner swaps each of those folders for a link to its twin outside, and back,
  // as fast as it can, while root gives the files back.
  test('the clone\'s owner swapping folders for links meanwhile is given nothing outside the clone', { timeout: 120_000 }, async () => {
    const { clone } = makeClone('swapped', '');
    mkdirSync(join(clone, 'page'));
    spawnSync('chown', [`${OWNER}:${OWNER}`, join(clone, 'page')]);
    const places = ['build', 'node_modules', 'page/node_modules'];
    const [made, swapping] = [join(scratch, 'swapped-made'), join(scratch, 'swapped-swapping')];
    const recipe = [
      `for place in ${places.map((place) => `${place} '${join(scratch, 'outside', place)}'`).join(' ')}; do`,
      '  mkdir -p "$place" && (cd "$place" && mkdir d{0..19} && touch d{0..19}/f{0..199})',
      'done',
      'mkdir -p in-place/d && touch in-place/d/f{0..9}',
      `touch '${made}'`,
      `until [ -e '${swapping}' ]; do sleep 0.01; done`,
    ].join('\n');
    const handBack = spawn(...ownVarLib('bash', ['scripts/give-back-to-owner.sh', '-c', recipe]), { cwd: clone, stdio: ['ignore', 'ignore', 'pipe'] });
    let handBackSaid = '';
    handBack.stderr.on('data', (chunk) => { handBackSaid += chunk; });
    const handedBack = once(handBack, 'exit');
    while (!existsSync(made)) await sleep(10);
    const stop = join(scratch, 'stop-swapping');
    const swapper = [
      'const fs = require("node:fs");',
      `const [stop, places] = [${JSON.stringify(stop)}, ${JSON.stringify(places.map((place) => [join(clone, place), join(scratch, 'outside', place)]))}];`,
      'let swaps = 0;',
      'while (!fs.existsSync(stop)) {',
      '  for (const [place, twin] of places) {',
      '    fs.renameSync(place, `${place}.away`); fs.symlinkSync(twin, place);',
      '    fs.unlinkSync(place); fs.renameSync(`${place}.away`, place);',
      '  }',
      '  if (++swaps === 1) console.log("swapping");',
      '}',
      'console.log(swaps);',
    ].join('\n');
    const attacker = spawn(AS_OWNER[0], [...AS_OWNER.slice(1), process.execPath, '-e', swapper], { stdio: ['ignore', 'pipe', 'inherit'] });
    let said = '';
    await new Promise((resolve, reject) => {
      attacker.stdout.on('data', (chunk) => {
        said += chunk;
        if (said.includes('swapping')) resolve();
      });
      attacker.on('exit', () => reject(new Error(`the swapping ended before it began: ${said}`)));
    });
    writeFileSync(swapping, '');
    const [status] = await handedBack;
    writeFileSync(stop, '');
    const [code] = await once(attacker, 'exit');
    assert.deepEqual(ownedBy(join(scratch, 'outside'), OWNER), [], 'files outside the clone given to its owner');
    assert.equal(code, 0, said);
    assert.equal(status, 0, handBackSaid);
    // What the run made where the owner swapped nothing goes back; a swapped place may have been at
    // its other name, or a link, as the walk listed its folder.
    const swapped = (path) => places.some((place) => path === join(clone, place) || path.startsWith(`${join(clone, place)}/`));
    assert.deepEqual(ownedBy(clone, 0).filter((path) => !swapped(path)), [], handBackSaid);
    assert.deepEqual(['in-place', 'in-place/d', 'in-place/d/f9'].map((path) => lstatSync(join(clone, path)).uid), [OWNER, OWNER, OWNER], handBackSaid);
  });

  // The program NAME built from the C SOURCE, once for the run.
  function compiled(name, source) {
    const program = join(scratch, name);
    if (!existsSync(program)) {
      const built = spawnSync('cc', ['-x', 'c', '-o', program, '-'], { input: source.join('\n'), encoding: 'utf8' });
      assert.equal(built.status, 0, built.stderr);
    }
    return program;
  }

  // A program that exchanges the two paths it is given (renameat2 with RENAME_EXCHANGE: one of the
  // two is at each name at every moment) until that fails, resting the given µs after each, and says
  // when the first exchange is done. A short rest still exchanges many times in the fraction of a
  // millisecond that a step of the hand-back takes, and leaves the CPUs and the kernel's rename lock
  // to the hand-back on a busy machine: without one, the runs were slower, and on 2 CPUs they met
  // the fault they look for less often.
  const exchanger = () => compiled('exchanger', [
    '#define _GNU_SOURCE',
    '#include <fcntl.h>',
    '#include <stdio.h>',
    '#include <stdlib.h>',
    '#include <unistd.h>',
    'int main(int argc, char **argv) {',
    '  if (argc != 4) return 2;',
    '  for (long exchanges = 0; renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0; exchanges++) {',
    '    if (exchanges == 0) { puts("exchanging"); fflush(stdout); }',
    '    usleep(atoi(argv[3]));',
    '  }',
    '  perror("renameat2");',
    '  return 1;',
    '}',
  ]);

  // A program that mounts SOURCE on TARGET as TYPE with OPTIONS (`mount SOURCE TARGET TYPE
  // [OPTIONS]`; TYPE `bind`, a bind mount) and, where the kernel refuses, says so in the kernel's own
  // words ("mount TARGET: Operation not permitted") and exits 100: mount(8) words some refusals as
  // another fault (an EPERM for a bind over a file as "mount point is not a directory").
  const mounter = () => compiled('mounter', [
    '#include <stdio.h>',
    '#include <string.h>',
    '#include <sys/mount.h>',
    'int main(int argc, char **argv) {',
    '  if (argc < 4 || argc > 5) return 2;',
    '  int bind = strcmp(argv[3], "bind") == 0;',
    '  if (mount(argv[1], argv[2], bind ? NULL : argv[3], bind ? MS_BIND : 0, argc == 5 ? argv[4] : NULL) == 0) return 0;',
    '  fprintf(stderr, "mount %s: ", argv[2]);',
    '  perror(NULL);',
    '  return 100;',
    '}',
  ]);

  // The clone's owner exchanging the two paths of PAIR, resting REST µs after each exchange, once
  // the first is done: the process, and the promise of its exit.
  async function exchanging(pair, rest) {
    const attacker = spawn(AS_OWNER[0], [...AS_OWNER.slice(1), exchanger(), ...pair, String(rest)], { stdio: ['ignore', 'pipe', 'pipe'] });
    let said = '';
    attacker.stdout.on('data', (chunk) => { said += chunk; });
    attacker.stderr.on('data', (chunk) => { said += chunk; });
    const ended = once(attacker, 'exit');
    try {
      await new Promise((resolve, reject) => {
        attacker.stdout.on('data', () => { if (said.includes('exchanging')) resolve(); });
        ended.then(() => reject(new Error(`the exchanging ended before it began: ${said}`)));
      });
    } catch (error) {
      attacker.kill('SIGKILL');
      throw error;
    }
    return { attacker, ended };
  }

  // ATTACKER sent SIGSTOP, once the kernel has stopped it: no exchange is under way.
  async function stopped(attacker) {
    process.kill(attacker.pid, 'SIGSTOP');
    while (readFileSync(`/proc/${attacker.pid}/stat`, 'utf8').split(') ')[1][0] !== 'T') await sleep(1);
  }

  // The clone's owner, whose folder holds the clone (as ~/src holds theirs), exchanges two paths all
  // the time while root, whose working folder is the clone, gives the files back, 40 times, with a
  // tmpfs of root's mounted in one of the owner's folders: the clone itself with a link to a folder
  // of root's outside it, the tmpfs below the clone; or, the tmpfs beside the clone, its folder with
  // an empty one in the clone. Root's folder and the tmpfs keep their owners each time; in a mount
  // namespace, root's files in the clone are given back each time; with none, every file stays as it
  // is, and it says so. A hand-back that looked the clone's path up again gave root's folder or the
  // tmpfs away in a third to two thirds of the runs, one that only looked for mounts below the clone
  // gave the tmpfs away in a tenth to a third of them.
  //
  // The exchanging rests `rest` µs after each exchange: 20 to meet the fraction of a millisecond
  // between a hand-back's turning the clone into its path and the kernel's looking that path up,
  // 5000 to leave the tmpfs in one place from the walk's listing of a folder to its descent into it.
  for (const { exchanged, refused, rest, as } of [
    { exchanged: 'clone', refused: false, rest: 20, as: 'the clone itself with a link, in a mount namespace' },
    { exchanged: 'clone', refused: true, rest: 20, as: 'the clone itself with a link, with no mount namespace' },
    { exchanged: 'mounted', refused: true, rest: 5000, as: 'a folder holding a mount with one in the clone, with no mount namespace' },
  ]) {
    test(`the clone's owner exchanging ${as} is given nothing outside the clone`, { timeout: 300_000 }, async () => {
      const name = `exchanged-${exchanged}-${refused ? 'no-namespace' : 'namespace'}`;
      const { clone } = makeClone(`${name}/clone`, '');
      const home = join(scratch, name);
      const roots = join(scratch, `${name}-roots`);
      const sync = join(scratch, `${name}-sync`);
      spawnSync('chown', [`${OWNER}:${OWNER}`, home]);
      for (const folder of [join(clone, 'build/mounted'), ...(exchanged === 'clone' ? [roots] : [])]) mkdirSync(folder, { recursive: true });
      // The two paths exchanged, and where the clone and the tmpfs's mount point are while the
      // exchanging is stopped.
      let pair;
      let place;
      if (exchanged === 'clone') {
        const link = join(home, 'link');
        spawnSync('ln', ['-s', roots, link]);
        spawnSync('chown', ['-h', `${OWNER}:${OWNER}`, link]);
        pair = [clone, link];
        place = () => {
          const now = lstatSync(clone).isDirectory() ? clone : link;
          return { clone: now, mountPoint: join(now, 'build/mounted') };
        };
      } else {
        pair = [join(home, 'beside'), join(clone, 'beside')];
        for (const folder of pair) mkdirSync(folder);
        mkdirSync(join(pair[0], 'mounted'));
        spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, ...pair]);
        place = () => ({ clone, mountPoint: join(pair.find((folder) => existsSync(join(folder, 'mounted'))), 'mounted') });
      }
      const { attacker, ended } = await exchanging(pair, rest);
      try {
        const seen = new Set();
        for (let run = 0; run < 40; run++) {
          // Stopped, the exchanging leaves the clone and the mount point in one place while root
          // makes its working folder there and its run makes its files; the run's end lets it go on.
          // The tmpfs's file is looked at through an open handle of its top.
          await stopped(attacker);
          const now = place();
          seen.add(JSON.stringify(now));
          const recipe = [
            `touch '${sync}/started'`,
            `until [ -e '${sync}/mounted' ]; do sleep 0.01; done`,
            `touch '${now.mountPoint}/f'`,
            'rm -rf build/d0 build/d1 && mkdir build/d0 build/d1 && touch build/d0/f build/d1/f',
            ...(exchanged === 'clone' ? [`rm -rf '${roots}/d0' && mkdir '${roots}/d0' && touch '${roots}/d0/f'`] : []),
            `kill -CONT ${attacker.pid}`,
          ].join(' && ');
          // The tmpfs is mounted once the recipe has begun: a file system mounted before, with no
          // mount namespace, would have the recipe refused.
          const script = [
            'set -e',
            bindVarLib(),
            `rm -rf '${sync}' && mkdir '${sync}'`,
            `cd '${now.clone}'`,
            `${refused ? withoutNamespaces : ''} bash scripts/give-back-to-owner.sh -c "$RECIPE" &`,
            'handBack=$!',
            `until [ -e '${sync}/started' ]; do kill -0 "$handBack" 2>/dev/null || { ended=0; wait "$handBack" || ended=$?; echo "the hand-back ended before its recipe began: $ended" >&2; exit 1; }; sleep 0.01; done`,
            `mount -t tmpfs nuvari-test-mount '${now.mountPoint}' && exec 3<'${now.mountPoint}'`,
            `touch '${sync}/mounted'`,
            'wait "$handBack"',
            'stat -c %u /proc/self/fd/3/f build/d0/f build/d1/f',
          ].join('\n');
          const handBack = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { encoding: 'utf8', env: { ...process.env, RECIPE: recipe } });
          assert.equal(handBack.status, 0, `run ${run}: ${handBack.stderr}`);
          if (exchanged === 'clone') assert.deepEqual([lstatSync(roots).uid, ...ownedBy(roots, OWNER)], [0], `run ${run}: root's folder outside the clone given to its owner`);
          const [mounted, ...made] = handBack.stdout.trim().split('\n').map(Number);
          assert.equal(mounted, 0, `run ${run}: the tmpfs's file given to the clone's owner\n${handBack.stderr}`);
          assert.deepEqual(made, refused ? [0, 0] : [OWNER, OWNER], `run ${run}: the owners of root's files in the clone\n${handBack.stderr}`);
          if (refused) assert.match(handBack.stderr, /root's files in the clone stay root's: .*\/mounted is mounted below it/, `run ${run}`);
        }
        assert.equal(seen.size, 2, `the exchanged folders were found in both places: ${[...seen]}`);
      } finally {
        attacker.kill('SIGKILL');
      }
      await ended;
    });
  }

  // The clone's owner exchanges root's build/, which holds many files, with a folder of another
  // account beside it in the clone (the two stay in the one folder, the clone's, which the owner may
  // write, so that the kernel lets the owner exchange them) all the time while root gives the files
  // back, 30 times. The other account's folder and its files keep their owner each time. A walk that
  // checked an entry by its name and changed it by its name again, a folder after its subtree (as
  // `chown -R -h --from`), gave that folder away within the first ten runs, each time it was tried.
  for (const { refused, as } of [
    { refused: false, as: 'in a mount namespace' },
    { refused: true, as: 'with no mount namespace' },
  ]) {
    test(`the clone's owner exchanging root's folder with another account's, ${as}, is given nothing of that account's`, { timeout: 300_000 }, async () => {
      const { clone } = makeClone(`exchanged-build-${refused ? 'no-namespace' : 'namespace'}`, '');
      const pair = [join(clone, 'build'), join(clone, 'theirs')];
      for (const folder of pair) mkdirSync(folder);
      // The other account's folder, found by the file it holds, filled; and the name of root's
      // folder, which the run makes again, with the files to give back.
      const fill = () => {
        const theirs = pair.find((folder) => existsSync(join(folder, 'theirs')));
        const roots = pair.find((folder) => folder !== theirs);
        rmSync(roots, { recursive: true });
        mkdirSync(join(theirs, 'sub'), { recursive: true });
        writeFileSync(join(theirs, 'theirs'), '');
        writeFileSync(join(theirs, 'sub/file'), '');
        spawnSync('chown', ['-R', `${OTHER}:${OTHER}`, theirs]);
        return roots;
      };
      writeFileSync(join(pair[1], 'theirs'), '');
      const { attacker, ended } = await exchanging(pair, 20);
      try {
        for (let run = 0; run < 30; run++) {
          await stopped(attacker);
          const roots = fill();
          const recipe = `mkdir '${roots}' && cd '${roots}' && mkdir d{0..9} && touch d{0..9}/f{0..29} && kill -CONT ${attacker.pid}`;
          const script = [
            'set -e',
            bindVarLib(),
            `cd '${clone}'`,
            'mount --bind . . && cd "$PWD"',
            `${refused ? withoutNamespaces : ''} bash scripts/give-back-to-owner.sh -c "$RECIPE"`,
          ].join('\n');
          const handBack = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { encoding: 'utf8', env: { ...process.env, RECIPE: recipe } });
          await stopped(attacker);
          assert.equal(handBack.status, 0, `run ${run}: ${handBack.stderr}`);
          const theirs = pair.find((folder) => existsSync(join(folder, 'theirs')));
          assert.deepEqual([lstatSync(theirs).uid, ...ownedBy(theirs, OWNER)], [OTHER], `run ${run}: the other account's folder given to the clone's owner\n${handBack.stderr}`);
          process.kill(attacker.pid, 'SIGCONT');
        }
      } finally {
        attacker.kill('SIGKILL');
      }
      await ended;
    });
  }

  // The run makes a file of root's outside the clone that anyone may write, which the kernel lets the
  // clone's owner hard-link into the clone (fs.protected_hardlinks on or off): it stays root's, and
  // the hand-back says so; root's other files there are given back. Where the machine lets anyone
  // link any file (fs.protected_hardlinks 0), nothing could be given back: the recipe does not run,
  // and it says why before. The setting the hand-back reads is a file of the test's own bound over
  // /proc/sys/fs/protected_hardlinks in a mount namespace of the test's own: the kernel's own
  // setting, which no namespace holds a copy of, is never changed. Only the kernel's refusal of that
  // bind mount (EPERM, EACCES: a container's /proc/sys) skips the test.
  for (const { protectedLinks, refused, says, as } of [
    { protectedLinks: '1', refused: false, says: /\.\/linked stays root's: it has a link that the walk did not meet/, as: 'a file of root\'s that anyone may write, hard-linked into the clone by its owner, stays root\'s' },
    { protectedLinks: '0', refused: true, says: refusal('this machine lets any account hard-link files it may not read and write'), as: 'where the kernel does not protect hard links, the recipe does not run, and it says why before' },
  ]) {
    test(as, (t) => {
      const { clone } = makeClone(`hard-linked-${protectedLinks}`, '');
      const writable = join(scratch, `writable-by-all-${protectedLinks}`);
      const setting = join(scratch, `protected-hardlinks-${protectedLinks}`);
      writeFileSync(setting, `${protectedLinks}\n`);
      const recipe = `touch '${writable}' && chmod 666 '${writable}' && ${AS_OWNER.join(' ')} ln '${writable}' linked && mkdir build && touch build/roots`;
      const script = [
        bindVarLib(),
        `'${mounter()}' '${setting}' /proc/sys/fs/protected_hardlinks bind || exit`,
        'bash scripts/give-back-to-owner.sh -c "$RECIPE"',
      ].join('\n');
      const handBack = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { cwd: clone, encoding: 'utf8', env: { ...process.env, RECIPE: recipe } });
      if (handBack.status === 100) {
        assert.match(handBack.stderr, MOUNT_NOT_PERMITTED, `the bind mount over /proc/sys failed otherwise than by the kernel's refusal:\n${handBack.stderr}`);
        t.diagnostic(handBack.stderr);
        return t.skip(NO_BIND_OVER_PROC_SYS);
      }
      assert.match(handBack.stderr, says);
      if (refused) {
        assert.equal(handBack.status, 1, handBack.stderr);
        assert.deepEqual(['linked', 'build'].filter((path) => existsSync(join(clone, path))), [], 'the recipe ran');
        return;
      }
      assert.equal(handBack.status, 0, handBack.stderr);
      assert.equal(statSync(writable).uid, 0, 'the file linked into the clone');
      assert.deepEqual([lstatSync(join(clone, 'build')).uid, lstatSync(join(clone, 'build/roots')).uid], [OWNER, OWNER], handBack.stderr);
    });
  }

  // Root gives back only what its run made, as the birth time of each entry tells it, which no rename
  // changes, and only files, folders and links: what the clone's owner moved into the clone from a
  // folder of theirs before the run stays root's, a folder of root's that they may write with its
  // 0600 contents too, and so does a device node that the run made; each is named. A file that the
  // run made with more links than one goes back once the walk has met them all in folders that only
  // root may write, as npm's esbuild and its hard link in the package's own bin/; with one outside
  // the clone, or in a folder that the owner may write, where they could move it to be met twice, it
  // stays root's, and each link met is named.
  for (const { before = () => {}, recipe, given, kept, says = [], as } of [
    {
      as: 'a file of root\'s that the clone\'s owner moves into the clone stays root\'s',
      before: (clone, theirs) => {
        writeFileSync(join(theirs, 'roots-file'), 'root\'s');
        return [...AS_OWNER, 'mv', join(theirs, 'roots-file'), clone];
      },
      recipe: 'mkdir build && touch build/made',
      given: ['build', 'build/made'],
      kept: ['roots-file'],
      says: [/^\.\/roots-file stays root's: it was there before the run started$/m],
    },
    {
      as: 'a folder of root\'s that the clone\'s owner may write, moved into the clone by them, stays root\'s with its 0600 contents',
      before: (clone, theirs) => {
        mkdirSync(join(theirs, 'roots-folder'));
        chmodSync(join(theirs, 'roots-folder'), 0o777);
        writeFileSync(join(theirs, 'roots-folder/secret'), 'root\'s', { mode: 0o600 });
        return [...AS_OWNER, 'mv', join(theirs, 'roots-folder'), clone];
      },
      recipe: 'mkdir build && touch build/made',
      given: ['build', 'build/made'],
      kept: ['roots-folder', 'roots-folder/secret'],
      says: [/^\.\/roots-folder stays root's: it was there before the run started$/m, /^\.\/roots-folder\/secret stays root's: it was there before the run started$/m],
    },
    {
      as: 'a device node that the run made stays root\'s',
      recipe: 'mkdir build && mknod build/null c 1 3',
      given: ['build'],
      kept: ['build/null'],
      says: [/^\.\/build\/null stays root's: it is not a file, folder or link$/m],
    },
    {
      as: 'a file that the run made with all its links in folders of its own goes back',
      recipe: 'mkdir -p node_modules/@esbuild/linux-x64/bin node_modules/esbuild/bin && touch node_modules/@esbuild/linux-x64/bin/esbuild && ln node_modules/@esbuild/linux-x64/bin/esbuild node_modules/esbuild/bin/esbuild',
      given: ['node_modules', 'node_modules/@esbuild/linux-x64/bin/esbuild', 'node_modules/esbuild/bin/esbuild'],
      kept: [],
    },
    {
      as: 'a file that the run made with a link outside the clone stays root\'s',
      recipe: 'mkdir build && touch build/linked && ln build/linked ../linked-outside',
      given: ['build'],
      kept: ['build/linked', '../linked-outside'],
      says: [/^\.\/build\/linked stays root's: it has a link that the walk did not meet in a folder only root may write/m],
    },
    {
      as: 'a file that the run made with a link in a folder that the clone\'s owner may write stays root\'s',
      recipe: 'mkdir build && touch build/linked && ln build/linked linked-here',
      given: ['build'],
      kept: ['build/linked', 'linked-here'],
      says: [/^\.\/build\/linked stays root's: it has a link/m, /^\.\/linked-here stays root's: it has a link/m],
    },
  ]) {
    test(as, () => {
      const name = `made-${as.replace(/\W+/g, '-')}`;
      const { clone } = makeClone(`${name}/clone`, '');
      const theirs = join(scratch, name, 'theirs');
      mkdirSync(theirs);
      spawnSync('chown', [`${OWNER}:${OWNER}`, theirs]);
      const moved = before(clone, theirs);
      if (moved) {
        const run = spawnSync(moved[0], moved.slice(1), { encoding: 'utf8' });
        assert.equal(run.status, 0, run.stderr);
      }
      const handBack = spawnSync(...ownVarLib('bash', ['scripts/give-back-to-owner.sh', '-c', recipe]), { cwd: clone, encoding: 'utf8' });
      assert.equal(handBack.status, 0, handBack.stderr);
      const owners = (paths) => paths.map((path) => `${path}: ${lstatSync(join(clone, path)).uid}`);
      assert.deepEqual(owners([...given, ...kept]), [...given.map((path) => `${path}: ${OWNER}`), ...kept.map((path) => `${path}: 0`)], handBack.stderr);
      for (const said of says) assert.match(handBack.stderr, said);
    });
  }

  // On a file system that keeps no birth time (ext2 with inodes of 128 bytes, in an image mounted in
  // a mount namespace of the test's own), what the run made cannot be told from what was moved into
  // the clone: the recipe does not run, and the hand-back says why before; with
  // NUVARI_KEEP_ROOT_FILES=1 it runs, and its files stay root's. Only a machine without a loop device
  // to spare (no /dev/loop-control, no free /dev/loopN, the kernel's refusal to open one) or whose
  // kernel refuses root the mount (EPERM, EACCES: a container) skips the test.
  test('on a file system that keeps no birth time, the recipe does not run, and it says why before', (t) => {
    const image = join(scratch, 'no-birth-time.img');
    const top = join(scratch, 'no-birth-time');
    mkdirSync(top);
    writeFileSync(image, '');
    const made = spawnSync('/usr/sbin/mkfs.ext2', ['-q', '-F', '-I', '128', image, '8M'], { encoding: 'utf8' });
    assert.equal(made.status, 0, made.stderr);
    const script = [
      bindVarLib(),
      // The image on a free loop device, which its detach frees once the mount is gone.
      `device=$(/usr/sbin/losetup --find --show '${image}') || exit 101`,
      `'${mounter()}' "$device" '${top}' ext2 || { /usr/sbin/losetup --detach "$device"; exit 100; }`,
      '/usr/sbin/losetup --detach "$device"',
      'set -e',
      `mkdir -p '${top}/clone/scripts/lib'`,
      ...['scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl'].map((file) => `cp '${join(repo, file)}' '${top}/clone/${file}'`),
      `chown -R ${OWNER}:${OWNER} '${top}/clone'`,
      `cd '${top}/clone'`,
      "bash scripts/give-back-to-owner.sh -c 'mkdir build' || echo \"refused $?\"",
      '[ ! -e build ] || echo "the recipe ran"',
      "NUVARI_KEEP_ROOT_FILES=1 bash scripts/give-back-to-owner.sh -c 'mkdir build && touch build/made'",
      'stat -c %u build build/made',
    ].join('\n');
    const run = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { encoding: 'utf8' });
    // losetup names no error where it finds no loop device at all (no /dev/loop-control, no free /dev/loopN).
    const refusedDevice = '(No such file or directory|No such device|Permission denied|Operation not permitted)';
    const absent = { 101: new RegExp(`^losetup: (cannot find an unused loop device(: ${refusedDevice})?|.*: failed to set up loop device: ${refusedDevice})$`, 'm'), 100: MOUNT_NOT_PERMITTED }[run.status];
    if (absent) {
      assert.match(run.stderr, absent, `the image's mount failed otherwise than for want of a loop device or the right to mount:\n${run.stderr}`);
      t.diagnostic(run.stderr);
      return t.skip(NO_LOOP_DEVICE);
    }
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stdout, 'refused 1\n0\n0\n', run.stderr);
    assert.match(run.stderr, refusal('the clone\'s file system keeps no birth time of its files'));
  });

  // The clone's owner deletes a folder of theirs holding many files of root's while the walk goes
  // through it, once the walk has begun: the files gone between the walk's listing of the folder and
  // its opening of each are passed over without a word, and the walk goes on to the end.
  test('files deleted while the walk goes through their folder are passed over', { timeout: 60_000 }, () => {
    const { clone } = makeClone('deleted', '');
    mkdirSync(join(clone, 'page/gone'), { recursive: true });
    spawnSync('chown', [`${OWNER}:${OWNER}`, join(clone, 'page'), join(clone, 'page/gone')]);
    const script = [
      "bash scripts/give-back-to-owner.sh -c 'touch page/gone/f{0..19999} && mkdir build && touch made' &",
      'handBack=$!',
      'walking=',
      // The walk, by its program's name, once the recipe has ended.
      'while [ -z "$walking" ] && kill -0 "$handBack" 2>/dev/null; do',
      '  [ -e made ] || continue',
      '  for comm in /proc/[0-9]*/comm; do',
      '    read -r name 2>/dev/null <"$comm" && [ "$name" = perl ] && walking=1',
      '  done',
      'done',
      `${AS_OWNER.join(' ')} rm -r page/gone`,
      'wait "$handBack"',
    ].join('\n');
    const run = spawnSync(...ownVarLib('bash', ['-c', script]), { cwd: clone, encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, '');
    assert.equal(existsSync(join(clone, 'page/gone')), false);
    assert.equal(lstatSync(join(clone, 'build')).uid, OWNER);
  });

  // A standard error that is closed, or a pipe whose reader has gone (`sudo make … 2>&1 | tee log`,
  // the tee ended by the same Ctrl+C), ends no walk: a file of root's from before the run, which the
  // run moves into its build/, is named on it before build/ is given, after its subtree.
  for (const { stderr, as } of [
    { stderr: 'closed', as: 'closed' },
    { stderr: 'gone', as: 'a pipe whose reader has gone' },
  ]) {
    test(`gives root's files back with its standard error ${as}`, async () => {
      const { clone } = makeClone(`stderr-${stderr}`, '');
      writeFileSync(join(clone, 'older'), '');
      const recipe = 'mkdir build && mv older build/ && touch build/roots';
      const handBack = spawn(...ownVarLib('bash', ['-c', `bash scripts/give-back-to-owner.sh -c '${recipe}'${stderr === 'closed' ? ' 2>&-' : ''}`]), { cwd: clone, stdio: ['ignore', 'ignore', 'pipe'] });
      handBack.stderr.destroy();
      const [code] = await once(handBack, 'exit');
      assert.equal(code, 0);
      assert.deepEqual(['build', 'build/roots', 'build/older'].map((path) => lstatSync(join(clone, path)).uid), [OWNER, OWNER, 0]);
    });
  }

  // The PATH that make passes on starts with the clone's build/node/tools/bin, which the hand-back
  // gives to the owner: a command of the same name as each that the hand-back runs, first on the
  // PATH, is never run, and the recipe gets the PATH as it is.
  test('runs only the system\'s own commands, whatever the PATH holds, and passes the PATH on to the recipe', () => {
    const { clone } = makeClone('planted', '');
    const planted = join(clone, 'build/node/tools/bin');
    mkdirSync(planted, { recursive: true });
    const ran = join(scratch, 'planted-commands-ran');
    for (const command of ['bash', 'chown', 'env', 'flock', 'id', 'mkdir', 'mkfifo', 'mktemp', 'mount', 'mv', 'perl', 'rm', 'sh', 'stat', 'true', 'unshare']) {
      writeFileSync(join(planted, command), `#!/bin/sh\necho ${command} >>'${ran}'\nexec /usr/bin/${command} "$@"\n`);
      chmodSync(join(planted, command), 0o755);
    }
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, join(clone, 'build')]);
    const PATH = `${planted}:${process.env.PATH}`;
    // Its standard input no socket, as node's pipes are: bash would read the real ~/.bashrc as a
    // remote shell's, which may run commands of the PATH.
    const handBack = spawnSync(...ownVarLib('/bin/bash', ['scripts/give-back-to-owner.sh', '-c', 'touch roots && printf %s "$PATH"']), { cwd: clone, encoding: 'utf8', env: { ...process.env, PATH }, stdio: ['ignore', 'pipe', 'pipe'] });
    assert.equal(handBack.status, 0, handBack.stderr);
    assert.equal(existsSync(ran) ? readFileSync(ran, 'utf8') : '', '', 'commands run from the PATH');
    assert.equal(handBack.stdout, PATH);
    assert.equal(lstatSync(join(clone, 'roots')).uid, OWNER);
  });

  // A TERM that reaches the hand-back while it walks, after the recipe has ended, passes nothing on
  // to the process that has taken the recipe's number since. In a process id namespace of the test's
  // own, where the kernel gives the next process the number asked for (ns_last_pid): once the walk
  // has begun, it is stopped, a process is started with the ended recipe's number, the hand-back gets
  // TERM, and the walk goes on. That process ends only by the test's KILL afterwards.
  test('a TERM during the walk after the recipe has ended passes nothing on to a process that took the recipe\'s number', { timeout: 60_000 }, () => {
    const { clone } = makeClone('reaped', '');
    const script = [
      'set -u',
      bindVarLib(),
      // Root's files enough to walk for a while, and the recipe's number as it ends.
      "bash scripts/give-back-to-owner.sh -c 'mkdir -p build/d{0..39} && touch build/d{0..39}/f{0..249} && echo $$ >recipe-number' &",
      'handBack=$!',
      // The walk, by its program's name once the recipe has ended; nothing in this namespace runs
      // another of that name then.
      'walker=',
      'while [ -z "$walker" ]; do',
      '  kill -0 "$handBack" 2>/dev/null || { echo "the hand-back ended before its walk was seen"; exit 1; }',
      '  [ -s recipe-number ] || continue',
      '  for comm in /proc/[0-9]*/comm; do',
      '    read -r name 2>/dev/null <"$comm" || continue',
      '    case $name in perl | chown) walker=${comm#/proc/} walker=${walker%/comm}; break ;; esac',
      '  done',
      'done',
      'kill -STOP "$walker"',
      'read -r recipe <recipe-number',
      'echo $((recipe - 1)) >/proc/sys/kernel/ns_last_pid',
      'sleep 600 &',
      'taker=$!',
      '[ "$taker" -eq "$recipe" ] || { echo "the recipe was $recipe, the new process $taker"; exit 1; }',
      'kill -TERM "$handBack"',
      'kill -CONT "$walker"',
      'wait "$handBack"',
      'echo "hand-back $?"',
      'kill -KILL "$taker"',
      'wait "$taker"',
      'echo "taker $?"',
    ].join('\n');
    const run = spawnSync('/usr/bin/unshare', ['--pid', '--fork', '--mount-proc', 'bash', '-c', script], { cwd: clone, encoding: 'utf8' });
    assert.equal(run.stdout, `hand-back ${128 + 15}\ntaker ${128 + 9}\n`, run.stderr);
    assert.deepEqual(ownedBy(clone, 0), [], run.stderr);
  });
});

// A kill of make (a TERM to make alone, as `kill` or a service manager's stop sends it) in a clone of
// one's own, where nothing is given back: make passes it to its recipe's shell only, and the whole
// recipe ends, a sub-make and what it started included, before make does. The build's stand-in
// leaves a process in the background, or installs a package with scripts/lib/apt.sh and the
// stand-ins of apt-get, dpkg and sudo (fake_apt.mjs), as root or as a user through sudo: apt-get,
// and the sudo above it, get INT alone, dpkg is never signalled and installs the package whole, and
// make waits for it. NUVARI_TEST_RUN marks every process of the run.
const AS_USER = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
for (const { as, cmake, wrap = [], apt = false, sudo = false } of [
  { as: 'a build that left a process in the background', cmake: 'sleep 600 &\necho nuvari-build-under-way\nwait' },
  { as: 'dpkg at work for make deps, as root', cmake: '. scripts/lib/apt.sh\necho nuvari-build-under-way\napt_ensure nuvari-fake-package', wrap: process.getuid() === 0 ? [] : ['unshare', '--map-root-user'], apt: true },
  { as: 'dpkg at work for make deps, through sudo', cmake: '. scripts/lib/apt.sh\necho nuvari-build-under-way\napt_ensure nuvari-fake-package', wrap: process.getuid() === 0 ? AS_USER : [], apt: true, sudo: true },
]) {
  test(`a kill of make ends every process of its recipe before make ends, in a clone of one's own: ${as}`, { timeout: 60_000 }, async () => {
    const clone = mkdtempSync(join(tmpdir(), 'nuvari-own-clone-'));
    try {
      mkdirSync(join(clone, 'scripts/lib'), { recursive: true });
      for (const file of ['Makefile', 'scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl', 'scripts/lib/apt.sh', 'scripts/lib/node_binaries.sh']) copyFileSync(join(repo, file), join(clone, file));
      writeFileSync(join(clone, 'scripts/install-deps.sh'), 'true\n');
      installFakeApt(join(clone, 'bin'));
      writeFileSync(join(clone, 'bin/cmake'), `#!/bin/bash\n${cmake}\n`);
      chmodSync(join(clone, 'bin/cmake'), 0o755);
      writeFileSync(join(clone, 'installing-seconds'), '5');
      // A temporary folder that the user may write: the run's own lets other accounts only pass.
      mkdirSync(join(clone, 'tmp'));
      if (wrap === AS_USER) spawnSync('chown', ['-R', '65534:65534', clone]);
      const { MAKEFLAGS, MAKELEVEL, ...env } = process.env;
      const run = startMakeTest(clone, { ...env, PATH: `${join(clone, 'bin')}:${process.env.PATH}`, TMPDIR: join(clone, 'tmp'), NUVARI_TEST_RUN: clone, FAKE_APT: clone, XDG_CACHE_HOME: join(clone, 'cache'), NUVARI_APT_LOCK_SECONDS: '60' }, wrap);
      const { make, exited } = run;
      try {
        await run.underWay;
        for (const end = Date.now() + 30_000; apt && !existsSync(join(clone, 'installing')); await sleep(100)) assert.ok(Date.now() < end, `dpkg never began:\n${run.output}`);
        process.kill(make.pid, 'SIGTERM');
        const [, endedBy] = await exited;
        assert.equal(endedBy, 'SIGTERM', run.output);
        assert.deepEqual(processesMarkedBy(clone), [], `every process of make's recipe has ended when make ends\n${run.output}`);
        if (apt) {
          const noted = (file) => existsSync(join(clone, file)) ? [...new Set(readFileSync(join(clone, file), 'utf8').trim().split('\n'))] : [];
          assert.deepEqual(noted('dpkg-signals'), [], `dpkg never signalled\n${run.output}`);
          assert.equal(readFileSync(join(clone, 'dpkg-status'), 'utf8'), 'nuvari-fake-package installed\n', 'installed whole');
          assert.deepEqual(noted('apt-get-signals'), ['INT'], 'apt-get stopped by INT alone');
          assert.deepEqual(noted('sudo-signals'), sudo ? ['INT'] : [], 'sudo stopped by INT alone');
          assert.match(run.output, /^make deps stopped: waiting for apt to finish its current step/m);
        }
      } finally {
        try { process.kill(-make.pid, 'SIGKILL'); } catch { /* the group has ended */ }
        for (const pid of processesMarkedBy(clone)) try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
      }
    } finally {
      rmSync(clone, { recursive: true, force: true });
    }
  });
}

// The processes whose environment holds NUVARI_TEST_RUN=MARK (a zombie's is empty).
function processesMarkedBy(mark) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0').includes(`NUVARI_TEST_RUN=${mark}`)) found.push(Number(entry));
    } catch {
      // Ended meanwhile.
    }
  }
  return found;
}
