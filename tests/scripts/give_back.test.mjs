// `sudo make …` in another account's clone: however a recipe ends (here the suites fail, or a signal
// stops the run half-way), every file root made in the clone goes back to the clone's owner, so that
// the owner's own `make` can write there again; a link is given itself, never the file it names, and
// another account's file stays that account's. The clone holds the real Makefile and
// scripts/give-back-to-owner.sh with its walk; its dependency step, CMake and suites are stand-ins
// that make files as the real ones do. And the clone's owner, swapping folders for links while root
// gives the files back, the clone itself among them, has nothing outside the clone given to them,
// nor another account's folder exchanged with root's; a file of root's they hard-linked into the
// clone stays root's, and where the kernel does not protect hard links nothing is given back. What
// root mounted below the clone keeps its owners; where no walk can leave it out, nothing is given
// back, and the hand-back says why; a message that meets a closed pipe ends no wait nor walk; files
// deleted meanwhile are passed over; the hand-back runs none of the commands the PATH holds, and a
// TERM after the recipe has ended reaches no process that took its number; and the recipe runs with
// bash, make's SHELL. In a clone of one's own, a kill of make ends all of its recipe before make ends.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { installFakeApt } from './fake_apt.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const OWNER = 65534;
const OTHER = 65533;
const AS_OWNER = ['setpriv', `--reuid=${OWNER}`, `--regid=${OWNER}`, '--clear-groups'];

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
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-give-back-'));
    chmodSync(scratch, 0o755);
    outside = join(scratch, 'root-file-outside');
    writeFileSync(outside, '');
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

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
    const run = spawnSync('make', ['--no-print-directory', '-C', clone, 'test'], { encoding: 'utf8', env });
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
      const run = startMakeTest(clone, env);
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

  // A tmpfs root mounted below the clone holds root's files, in a mount namespace of the test's own,
  // where the clone is a mount of its own, so that only what the test mounts is mounted on it. Where
  // root may make no mount namespace (as in some containers), the walk cannot leave out what is
  // mounted; where the namespace is made but the bind mount in it is refused (here the clone's mount
  // is detached, as a lazy unmount leaves it, and the kernel binds no mount of no namespace), it has
  // nothing to walk.
  for (const { refused, mounted, givenBack, says, as } of [
    { mounted: true, givenBack: true, as: 'a file system mounted below the clone keeps its owners' },
    { refused: 'namespace', mounted: false, givenBack: true, as: 'with no mount namespace and nothing mounted below the clone, root\'s files are given back' },
    { refused: 'namespace', mounted: true, givenBack: false, says: (clone) => `${clone}/build/mounted is mounted below it`, as: 'with no mount namespace, a file system mounted below the clone leaves every file as it is, and it says so' },
    { refused: 'bind mount', mounted: false, givenBack: false, says: () => 'this machine lets root make a mount namespace but not bind-mount the clone\'s folder in it', as: 'with a mount namespace but no bind mount in it, every file stays as it is, and it says so' },
  ]) {
    test(as, () => {
      const { clone } = makeClone(`mounted-${refused?.replace(' ', '-')}-${mounted}`, '');
      mkdirSync(join(clone, 'build/mounted'), { recursive: true });
      writeFileSync(join(clone, 'build/roots'), '');
      const inside = ['build/mounted/folder', 'build/mounted/folder/file'];
      const script = [
        'set -e',
        'mount --bind . . && cd "$PWD"',
        refused === 'bind mount' ? 'umount -l "$PWD"' : ':',
        mounted ? 'mount -t tmpfs nuvari-test-mount build/mounted' : ':',
        'mkdir build/mounted/folder && touch build/mounted/folder/file',
        `${refused === 'namespace' ? withoutNamespaces : ''} bash scripts/give-back-to-owner.sh -c true`,
        `stat -c %u ${inside.join(' ')} build/roots`,
      ].join('\n');
      const run = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { cwd: clone, encoding: 'utf8' });
      assert.equal(run.status, 0, run.stderr);
      const owners = run.stdout.trim().split('\n').map(Number);
      assert.deepEqual(owners, [...inside.map(() => (mounted || !givenBack ? 0 : OWNER)), givenBack ? OWNER : 0], run.stderr);
      if (says) assert.match(run.stderr, new RegExp(`root's files in the clone stay root's: ${says(clone)}`));
    });
  }

  test('runs the recipe with bash, make\'s SHELL, in another account\'s clone and in root\'s own', () => {
    const { clone } = makeClone('shell', '');
    for (const owner of [OWNER, 0]) {
      spawnSync('chown', [`${owner}:${owner}`, clone]);
      const run = spawnSync('bash', ['scripts/give-back-to-owner.sh', '-c', 'echo "${BASH_VERSION:-not bash}"'], { cwd: clone, encoding: 'utf8' });
      assert.equal(run.status, 0, run.stderr);
      assert.match(run.stdout, /^\d+\.\d+/, `owner ${owner}`);
    }
  });

  // Root's folders at the places the clone's owner may rename (the clone's top and its own page/),
  // each holding many files, and root's folders outside the clone holding the same names. While root
  // gives the files back, the owner swaps each of those folders for a link to its twin outside, and
  // back, as fast as it can.
  test('the clone\'s owner swapping folders for links meanwhile is given nothing outside the clone', { timeout: 120_000 }, async () => {
    const { clone } = makeClone('swapped', '');
    mkdirSync(join(clone, 'page'));
    spawnSync('chown', [`${OWNER}:${OWNER}`, join(clone, 'page')]);
    const places = ['build', 'node_modules', 'page/node_modules'];
    for (const place of places) {
      for (const root of [join(clone, place), join(scratch, 'outside', place)]) {
        for (let folder = 0; folder < 20; folder++) {
          mkdirSync(join(root, `d${folder}`), { recursive: true });
          for (let file = 0; file < 200; file++) writeFileSync(join(root, `d${folder}`, `f${file}`), '');
        }
      }
    }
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
    const handBack = spawnSync('bash', ['scripts/give-back-to-owner.sh', '-c', 'true'], { cwd: clone, encoding: 'utf8' });
    writeFileSync(stop, '');
    const [code] = await once(attacker, 'exit');
    assert.deepEqual(ownedBy(join(scratch, 'outside'), OWNER), [], 'files outside the clone given to its owner');
    assert.equal(code, 0, said);
    assert.equal(handBack.status, 0, handBack.stderr);
  });

  // A program that exchanges the two paths it is given (renameat2 with RENAME_EXCHANGE: one of the
  // two is at each name at every moment) until that fails, resting the given µs after each, and says
  // when the first exchange is done. A short rest still exchanges many times in the fraction of a
  // millisecond that a step of the hand-back takes, and leaves the CPUs and the kernel's rename lock
  // to the hand-back on a busy machine: without one, the runs were slower, and on 2 CPUs they met
  // the fault they look for less often.
  function exchanger() {
    const program = join(scratch, 'exchanger');
    if (!existsSync(program)) {
      const source = [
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
      ].join('\n');
      const built = spawnSync('cc', ['-x', 'c', '-o', program, '-'], { input: source, encoding: 'utf8' });
      assert.equal(built.status, 0, built.stderr);
    }
    return program;
  }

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
      spawnSync('chown', [`${OWNER}:${OWNER}`, home]);
      for (const folder of [join(clone, 'build/d0'), join(clone, 'build/d1'), join(clone, 'build/mounted'), ...(exchanged === 'clone' ? [join(roots, 'd0')] : [])]) {
        mkdirSync(folder, { recursive: true });
        writeFileSync(join(folder, 'f'), '');
      }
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
          // makes its files and its working folder there; root's run lets it go on. The tmpfs's file
          // is looked at through an open handle of its top.
          await stopped(attacker);
          const now = place();
          seen.add(JSON.stringify(now));
          const script = [
            'set -e',
            `cd '${now.clone}'`,
            'chown -R 0:0 build',
            `mount -t tmpfs nuvari-test-mount '${now.mountPoint}' && touch '${now.mountPoint}/f' && exec 3<'${now.mountPoint}'`,
            `kill -CONT ${attacker.pid}`,
            `${refused ? withoutNamespaces : ''} bash scripts/give-back-to-owner.sh -c true`,
            'stat -c %u /proc/self/fd/3/f build/d0/f build/d1/f',
          ].join('\n');
          const handBack = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { encoding: 'utf8' });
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
      // Root's files to give back, and the other account's folder, found by the file it holds.
      const fill = () => {
        const theirs = pair.find((folder) => existsSync(join(folder, 'theirs')));
        const roots = pair.find((folder) => folder !== theirs);
        for (let folder = 0; folder < 10; folder++) {
          mkdirSync(join(roots, `d${folder}`), { recursive: true });
          for (let file = 0; file < 30; file++) writeFileSync(join(roots, `d${folder}`, `f${file}`), '');
        }
        spawnSync('chown', ['-R', '0:0', roots]);
        mkdirSync(join(theirs, 'sub'), { recursive: true });
        writeFileSync(join(theirs, 'theirs'), '');
        writeFileSync(join(theirs, 'sub/file'), '');
        spawnSync('chown', ['-R', `${OTHER}:${OTHER}`, theirs]);
        return theirs;
      };
      writeFileSync(join(pair[1], 'theirs'), '');
      const { attacker, ended } = await exchanging(pair, 20);
      try {
        for (let run = 0; run < 30; run++) {
          await stopped(attacker);
          fill();
          const script = [
            'set -e',
            `cd '${clone}'`,
            'mount --bind . . && cd "$PWD"',
            `kill -CONT ${attacker.pid}`,
            `${refused ? withoutNamespaces : ''} bash scripts/give-back-to-owner.sh -c true`,
          ].join('\n');
          const handBack = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { encoding: 'utf8' });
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

  // A file of root's outside the clone that anyone may write, which the kernel lets the clone's owner
  // hard-link into the clone (fs.protected_hardlinks on or off), stays root's, and the hand-back says
  // so; root's other files there are given back. Where the machine lets anyone link any file
  // (fs.protected_hardlinks 0, set for the test and put back after), nothing is given back, and it
  // says why.
  for (const { protectedLinks, givenBack, says, as } of [
    { protectedLinks: '1', givenBack: true, says: /\.\/linked stays root's: it has another link/, as: 'a file of root\'s that anyone may write, hard-linked into the clone by its owner, stays root\'s' },
    { protectedLinks: '0', givenBack: false, says: /root's files in the clone stay root's: this machine lets any account hard-link files it may not read and write/, as: 'where the kernel does not protect hard links, nothing is given back, and it says why' },
  ]) {
    test(as, () => {
      const { clone } = makeClone(`hard-linked-${protectedLinks}`, '');
      const writable = join(scratch, `writable-by-all-${protectedLinks}`);
      writeFileSync(writable, '');
      chmodSync(writable, 0o666);
      const linked = spawnSync(AS_OWNER[0], [...AS_OWNER.slice(1), 'ln', writable, join(clone, 'linked')], { encoding: 'utf8' });
      assert.equal(linked.status, 0, linked.stderr);
      mkdirSync(join(clone, 'build'));
      writeFileSync(join(clone, 'build/roots'), '');
      const setting = '/proc/sys/fs/protected_hardlinks';
      const before = readFileSync(setting, 'utf8');
      let handBack;
      try {
        writeFileSync(setting, protectedLinks);
        handBack = spawnSync('bash', ['scripts/give-back-to-owner.sh', '-c', 'true'], { cwd: clone, encoding: 'utf8' });
      } finally {
        writeFileSync(setting, before);
      }
      assert.equal(handBack.status, 0, handBack.stderr);
      assert.equal(statSync(writable).uid, 0, 'the file linked into the clone');
      assert.deepEqual([lstatSync(join(clone, 'build')).uid, lstatSync(join(clone, 'build/roots')).uid], givenBack ? [OWNER, OWNER] : [0, 0], handBack.stderr);
      assert.match(handBack.stderr, says);
    });
  }

  // The clone's owner deletes a folder of theirs holding many files of root's while the walk goes
  // through it, once the walk has begun: the files gone between the walk's listing of the folder and
  // its opening of each are passed over without a word, and the walk goes on to the end.
  test('files deleted while the walk goes through their folder are passed over', { timeout: 60_000 }, () => {
    const { clone } = makeClone('deleted', '');
    mkdirSync(join(clone, 'page/gone'), { recursive: true });
    spawnSync('chown', [`${OWNER}:${OWNER}`, join(clone, 'page'), join(clone, 'page/gone')]);
    for (let file = 0; file < 20_000; file++) writeFileSync(join(clone, 'page/gone', `f${file}`), '');
    mkdirSync(join(clone, 'build'));
    const script = [
      'bash scripts/give-back-to-owner.sh -c true &',
      'handBack=$!',
      'walking=',
      'while [ -z "$walking" ] && kill -0 "$handBack" 2>/dev/null; do',
      '  for comm in /proc/[0-9]*/comm; do',
      '    read -r name 2>/dev/null <"$comm" && [ "$name" = perl ] && walking=1',
      '  done',
      'done',
      `${AS_OWNER.join(' ')} rm -r page/gone`,
      'wait "$handBack"',
    ].join('\n');
    const run = spawnSync('bash', ['-c', script], { cwd: clone, encoding: 'utf8' });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, '');
    assert.equal(existsSync(join(clone, 'page/gone')), false);
    assert.equal(lstatSync(join(clone, 'build')).uid, OWNER);
  });

  // A standard error that is closed, or a pipe whose reader has gone (`sudo make … 2>&1 | tee log`,
  // the tee ended by the same Ctrl+C), ends no walk: root's two links of one file in build/ are named
  // on it, each before build/ is given, after its subtree.
  for (const { stderr, as } of [
    { stderr: 'closed', as: 'closed' },
    { stderr: 'gone', as: 'a pipe whose reader has gone' },
  ]) {
    test(`gives root's files back with its standard error ${as}`, async () => {
      const { clone } = makeClone(`stderr-${stderr}`, '');
      mkdirSync(join(clone, 'build'));
      writeFileSync(join(clone, 'build/linked'), '');
      spawnSync('ln', [join(clone, 'build/linked'), join(clone, 'build/linked-again')]);
      writeFileSync(join(clone, 'build/roots'), '');
      const handBack = spawn('bash', ['-c', `bash scripts/give-back-to-owner.sh -c true${stderr === 'closed' ? ' 2>&-' : ''}`], { cwd: clone, stdio: ['ignore', 'ignore', 'pipe'] });
      handBack.stderr.destroy();
      const [code] = await once(handBack, 'exit');
      assert.equal(code, 0);
      assert.deepEqual([lstatSync(join(clone, 'build')).uid, lstatSync(join(clone, 'build/roots')).uid], [OWNER, OWNER]);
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
    for (const command of ['bash', 'chown', 'env', 'id', 'mkfifo', 'mktemp', 'mount', 'perl', 'rm', 'sh', 'stat', 'true', 'unshare']) {
      writeFileSync(join(planted, command), `#!/bin/sh\necho ${command} >>'${ran}'\nexec /usr/bin/${command} "$@"\n`);
      chmodSync(join(planted, command), 0o755);
    }
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, join(clone, 'build')]);
    writeFileSync(join(clone, 'roots'), '');
    const PATH = `${planted}:${process.env.PATH}`;
    const handBack = spawnSync('/bin/bash', ['scripts/give-back-to-owner.sh', '-c', 'printf %s "$PATH"'], { cwd: clone, encoding: 'utf8', env: { ...process.env, PATH } });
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
    // Root's files enough to walk for a while.
    for (let folder = 0; folder < 40; folder++) {
      mkdirSync(join(clone, `build/d${folder}`), { recursive: true });
      for (let file = 0; file < 250; file++) writeFileSync(join(clone, `build/d${folder}`, `f${file}`), '');
    }
    const script = [
      'set -u',
      "bash scripts/give-back-to-owner.sh -c 'echo $$ >recipe-number' &",
      'handBack=$!',
      // The walk, by its program's name; nothing in this namespace runs another of that name.
      'walker=',
      'while [ -z "$walker" ]; do',
      '  kill -0 "$handBack" 2>/dev/null || { echo "the hand-back ended before its walk was seen"; exit 1; }',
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
      if (wrap === AS_USER) spawnSync('chown', ['-R', '65534:65534', clone]);
      const { MAKEFLAGS, MAKELEVEL, ...env } = process.env;
      const run = startMakeTest(clone, { ...env, PATH: `${join(clone, 'bin')}:${process.env.PATH}`, NUVARI_TEST_RUN: clone, FAKE_APT: clone, XDG_CACHE_HOME: join(clone, 'cache'), NUVARI_APT_LOCK_SECONDS: '60' }, wrap);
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
