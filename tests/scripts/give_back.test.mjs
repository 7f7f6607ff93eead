// `sudo make …` in another account's clone: however a recipe ends (here the suites fail, or a signal
// stops the run half-way), every file root made in the clone goes back to the clone's owner, so that
// the owner's own `make` can write there again; a link is given itself, never the file it names, and
// another account's file stays that account's. The clone holds the real Makefile and
// scripts/give-back-to-owner.sh; its dependency step, CMake and suites are stand-ins that make files
// as the real ones do. And the clone's owner, swapping folders for links while root gives the files
// back, has nothing outside the clone given to them. What root mounted below the clone keeps its
// owners; a message that meets a closed pipe ends no wait; and the recipe runs with bash, make's
// SHELL.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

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
    mkdirSync(join(clone, 'scripts'), { recursive: true });
    mkdirSync(join(clone, 'bin'));
    copyFileSync(join(repo, 'Makefile'), join(clone, 'Makefile'));
    copyFileSync(join(repo, 'scripts/give-back-to-owner.sh'), join(clone, 'scripts/give-back-to-owner.sh'));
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
      // A process group of its own, as a terminal's foreground job.
      const make = spawn('make', ['--no-print-directory', '-C', clone, 'test'], { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
      let output = '';
      make.stderr.on('data', (chunk) => { output += chunk; });
      const exited = once(make, 'exit');
      try {
        await new Promise((resolve, reject) => {
          make.stdout.on('data', (chunk) => {
            output += chunk;
            if (output.includes('nuvari-build-under-way')) resolve();
          });
          exited.then(() => reject(new Error(`make ended before its build was under way:\n${output}`)));
        });
        if (closed) {
          make.stdout.destroy();
          make.stderr.destroy();
        }
        const target = { group: -make.pid, make: make.pid, 'hand-back': childrenOf(make.pid)[0] }[to];
        assert.ok(target, `make's recipe shell: ${childrenOf(make.pid)}`);
        process.kill(target, signal);
        const [code, endedBy] = await exited;
        if (ends.signal) assert.equal(endedBy, ends.signal, output);
        if (ends.code) assert.deepEqual([code, endedBy], [ends.code, null], output);
        if (ends.says) assert.match(output, ends.says);
        // A build that outlived the hand-back would write its file as root afterwards.
        for (let waited = 0; waited < 30 && !existsSync(join(clone, 'build/dev/stopped')); waited++) await sleep(1000);
      } finally {
        try { process.kill(-make.pid, 'SIGKILL'); } catch { /* the group has ended */ }
      }
      assert.ok(existsSync(join(clone, 'build/dev/stopped')), output);
      assertGivenBack(clone, ['page/node_modules/vite/index.js', 'build', 'build/dev/bin/agent', 'build/dev/stopped']);
    });
  }

  // A tmpfs root mounted below the clone holds root's files, in a mount namespace of the test's own;
  // where root may make no mount namespace (`unshare` refused, as in some containers), the walk
  // cannot leave out what is mounted.
  for (const { namespace, mounted, givenBack, as } of [
    { namespace: true, mounted: true, givenBack: true, as: 'a file system mounted below the clone keeps its owners' },
    { namespace: false, mounted: false, givenBack: true, as: 'with no mount namespace and nothing mounted below the clone, root\'s files are given back' },
    { namespace: false, mounted: true, givenBack: false, as: 'with no mount namespace, a file system mounted below the clone leaves every file as it is, and it says so' },
  ]) {
    test(as, () => {
      const { clone } = makeClone(`mounted-${namespace}-${mounted}`, '');
      mkdirSync(join(clone, 'build/mounted'), { recursive: true });
      writeFileSync(join(clone, 'build/roots'), '');
      mkdirSync(join(clone, 'refusing'));
      writeFileSync(join(clone, 'refusing/unshare'), '#!/bin/sh\necho "unshare: unshare failed: Operation not permitted" >&2\nexit 1\n');
      chmodSync(join(clone, 'refusing/unshare'), 0o755);
      const inside = ['build/mounted/folder', 'build/mounted/folder/file'];
      const script = [
        'set -e',
        mounted ? 'mount -t tmpfs nuvari-test-mount build/mounted' : ':',
        'mkdir build/mounted/folder && touch build/mounted/folder/file',
        `${namespace ? '' : 'PATH=$PWD/refusing:$PATH '}bash scripts/give-back-to-owner.sh -c true`,
        `stat -c %u ${inside.join(' ')} build/roots`,
      ].join('\n');
      const run = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { cwd: clone, encoding: 'utf8' });
      assert.equal(run.status, 0, run.stderr);
      const owners = run.stdout.trim().split('\n').map(Number);
      assert.deepEqual(owners, [...inside.map(() => (mounted ? 0 : OWNER)), givenBack ? OWNER : 0], run.stderr);
      if (!givenBack) assert.match(run.stderr, new RegExp(`root's files in the clone stay root's: ${clone}/build/mounted is mounted below it`));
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
});
