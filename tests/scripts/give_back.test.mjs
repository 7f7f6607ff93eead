// `sudo make …` in another account's clone works for the clone's owner alone: where sudo says the
// owner ran it (SUDO_UID) or the user agrees with NUVARI_TRUST_CLONE_OWNER=1, every file, folder and
// link of root's in the clone goes back to the owner however the recipe ends (passed, failed, INT,
// TERM, HUP), also where an outer Makefile runs the clone's make, and once what the recipe left in
// the background has ended; a run cut off by a SIGKILL of make's shell has its files given back by
// the next root run, before its first recipe; meanwhile the owner's own make, once a recipe has
// failed, names what is root's and `sudo make give-back`, which gives root's entries in the clone
// back and nothing else, not what a mount below the clone holds; another account's make names the
// clone's owner and no command. With neither, or a third account's SUDO_UID, make is refused before
// any recipe and names the clone's owner. A link is given itself, never followed, even one that the
// owner swaps in for a folder while root walks; a folder or file outside the clone, another account's
// file, what is mounted below the clone (a bind mount from the same file system too), a file with a
// link outside the clone, a device node and a pipe keep their owners, the last three named, and so
// does what lies deeper than the walk's open files reach, named with the reason. Each root run has a
// /var/lib of the test's own, where a record that earlier versions kept goes. The clone holds the real
// Makefile and scripts/give-back-to-owner.sh with its walk; its dependency step, CMake and suites are
// stand-ins that make files as the real ones do. In a clone of one's own, a kill of make ends all of
// its recipe before make ends; a stopped make waits past a minute for apt's current step alone, known
// by what it is and not by a process's name, a second Ctrl+C ends its wait at once but for that step,
// and a third for that step too; without /proc, with another process namespace's, or without enough
// descriptors, make's shell says so.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { constants, tmpdir } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { installFakeApt } from './fake_apt.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const OWNER = 65534;
const THIRD = 65533;
const AS_OWNER = ['setpriv', `--reuid=${OWNER}`, `--regid=${OWNER}`, '--clear-groups'];
// What earlier versions of the hand-back kept of root runs, which no test may write.
const OLD_RECORDS = '/var/lib/nuvari-build';
// The test's environment without what sudo or make set: each run sets its own.
const { MAKEFLAGS, MAKELEVEL, SUDO_UID, SUDO_GID, SUDO_USER, SUDO_COMMAND, NUVARI_TRUST_CLONE_OWNER, NUVARI_APT_WAITERS, ...cleanEnv } = process.env;
// What sudo sets when ACCOUNT runs it.
const sudoBy = (account) => ({ SUDO_UID: String(account), SUDO_GID: String(account), SUDO_USER: `uid-${account}`, SUDO_COMMAND: '/usr/bin/make' });

// The processes whose field FIELD of /proc/PID/stat after the command's name (1: the parent, 2: the
// process group) is VALUE, from the kernel's process table.
function processesWith(field, value) {
  const found = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try { stat = readFileSync(`/proc/${entry}/stat`, 'utf8'); } catch { continue; }
    if (Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[field]) === value) found.push(Number(entry));
  }
  return found;
}

// make's `test` in FOLDER with ENV and make's ARGS, through WRAP, in a process group of its own as a
// terminal's foreground job: the child, its exit, what it has written so far (`output`), and
// `underWay`, which settles once its build's stand-in has said `nuvari-build-under-way`, or fails
// once make has ended before.
function startMakeTest(folder, env, wrap = [], args = []) {
  const [program, ...rest] = [...wrap, 'make', '--no-print-directory', '-C', folder, ...args, 'test'];
  const make = spawn(program, rest, { env, detached: true, stdio: ['ignore', 'pipe', 'pipe'] });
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
  let outsideFile;
  let outsideFolder;
  let machineRecords;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-give-back-'));
    chmodSync(scratch, 0o755);
    outsideFile = join(scratch, 'root-file-outside');
    writeFileSync(outsideFile, '');
    outsideFolder = join(scratch, 'root-folder-outside');
    mkdirSync(outsideFolder);
    writeFileSync(join(outsideFolder, 'file'), '');
    machineRecords = listing(OLD_RECORDS);
  });
  after(() => {
    rmSync(scratch, { recursive: true, force: true });
    assert.deepEqual(listing(OLD_RECORDS), machineRecords, `the machine's ${OLD_RECORDS}, which no test may write`);
  });

  // A folder of the test's own in place of /var/lib, holding a record that an earlier version of
  // the hand-back kept there; the start of a command line that runs in a mount namespace of its own
  // with it bound over /var/lib, and the line of a shell script that binds it.
  const ownVarLib = (name) => {
    const folder = join(scratch, `${name}-var-lib`);
    mkdirSync(join(folder, 'nuvari-build/root-runs/key'), { recursive: true });
    writeFileSync(join(folder, 'nuvari-build/root-runs/key/1700000000.000000000-1'), '');
    return folder;
  };
  const varLibWrap = (folder) => ['/usr/bin/unshare', '--mount', '--propagation', 'private', '/bin/sh', '-c', '/bin/mount --bind "$0" /var/lib && exec "$@"', folder];
  // COMMAND in a mount namespace with the folder VARLIB over /var/lib, its standard input no socket,
  // as node's pipes are: bash would read the real ~/.bashrc as a remote shell's.
  const inVarLib = (varLib, [program, ...args], options) => {
    const [wrapper, ...wrapArgs] = varLibWrap(varLib);
    return spawnSync(wrapper, [...wrapArgs, program, ...args], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], ...options });
  };
  const bindVarLib = (folder) => `/bin/mount --bind '${folder}' /var/lib || { echo "the test's own /var/lib is not mounted" >&2; exit 99; }`;

  // A clone named NAME of the owner's with the real Makefile and hand-back, the given stand-in for
  // CMake on the PATH of make's run, and a file of a third account; and the environment of make's
  // run, without sudo's variables.
  function makeClone(name, cmake = '') {
    const clone = join(scratch, name);
    mkdirSync(join(clone, 'scripts/lib'), { recursive: true });
    mkdirSync(join(clone, 'bin'));
    for (const file of ['Makefile', 'scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl']) copyFileSync(join(repo, file), join(clone, file));
    // The dependency step, the first a recipe runs, also lists, where NUVARI_TEST_SEEN names a file,
    // the files of root's it finds in the clone.
    writeFileSync(join(clone, 'scripts/install-deps.sh'), '[ -z "${NUVARI_TEST_SEEN:-}" ] || find . -user 0 >"$NUVARI_TEST_SEEN"\nmkdir -p page/node_modules/vite && touch page/node_modules/vite/index.js\n');
    writeFileSync(join(clone, 'scripts/run-suites.sh'), 'mkdir -p build/suite-logs && touch build/suite-logs/cpp.log && exit "${NUVARI_TEST_SUITES_EXIT:-0}"\n');
    writeFileSync(join(clone, 'bin/cmake'), `#!/bin/bash\n${cmake}\n`);
    chmodSync(join(clone, 'bin/cmake'), 0o755);
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, clone]);
    writeFileSync(join(clone, 'thirds'), '');
    spawnSync('chown', [`${THIRD}:${THIRD}`, join(clone, 'thirds')]);
    return { clone, env: { ...cleanEnv, PATH: `${join(clone, 'bin')}:${process.env.PATH}` } };
  }

  // Nothing outside CLONE, nor a third account's file in it, changed owner; and, unless KEPT names
  // them, nothing of root's is left in it.
  function assertGivenBack(clone, said, kept = []) {
    assert.deepEqual(ownedBy(clone, 0).sort(), kept.map((path) => join(clone, path)).sort(), `files of root's in the clone\n${said}`);
    assert.deepEqual([outsideFile, outsideFolder, join(outsideFolder, 'file')].map((path) => lstatSync(path).uid), [0, 0, 0], 'the file and folder outside the clone that its links name');
    assert.equal(lstatSync(join(clone, 'thirds')).uid, THIRD);
  }

  const ownerName = spawnSync('id', ['-nu', String(OWNER)], { encoding: 'utf8' }).stdout.trim();
  const refusal = new RegExp(`^This clone is ${ownerName}'s \\(uid ${OWNER}\\): as root, make would run its code \\(the Makefile, scripts, npm packages and tests\\) as root, which it does only for the clone's owner\\. Nothing was run\\.\\nRun make as ${ownerName}: only make deps' apt step needs root, and it asks sudo for it\\. Or, if you would trust ${ownerName} with root, \`sudo make NUVARI_TRUST_CLONE_OWNER=1 …\``, 'm');
  // What make in CLONE says once a recipe has failed on what of root's it names (NAMED, with "is"
  // or "are"), as the account BY: to the owner, the command that gives root's entries in the clone
  // back; to another, first whose clone it is, OWNER its uid, with no command.
  const quoted = (text) => text.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
  const accountName = (uid) => spawnSync('id', ['-nu', String(uid)], { encoding: 'utf8' }).stdout.trim() || `uid ${uid}`;
  const failedOn = (named, by) => `^${quoted(named)} root's: make, as ${accountName(by)}, cannot write there, which may be why the recipe failed\\.\\n`;
  const ownersMessage = (named, clone) => new RegExp(`${failedOn(named, OWNER)}\`sudo make -C ${quoted(clone)} give-back\` gives root's entries in the clone to you: `, 'm');
  const othersMessage = (named, by, owner) => new RegExp(`^This clone is not yours but ${accountName(owner)}'s \\(uid ${owner}\\), and ${quoted(named)} root's: make, as ${accountName(by)}, cannot write there, which may be why the recipe failed\\.\\nRoot's entries in it go back to its owner alone: ask ${accountName(owner)}\\.$`, 'm');

  // The build's CMake stand-in makes its files, among them links to a file and a folder outside the
  // clone, and, until the test's go-on file is there, says it is under way and waits; stopped by
  // INT, TERM or HUP, it takes a second to write one file more on its way out, after its shell has
  // gone: the hand-back awaits every process of the recipe, so that file goes back too.
  const stoppableBuild = (goOn) => [
    'mkdir -p build/dev/bin && touch build/dev/bin/agent',
    `ln -sfn '${outsideFile}' build/dev/bin/nuvari-node && ln -sfn '${outsideFolder}' build/dev/outside`,
    `[ ! -e '${goOn}' ] || exit 0`,
    "trap 'sleep 1; touch build/dev/stopped; exit 1' INT TERM HUP",
    'echo nuvari-build-under-way',
    `until [ -e '${goOn}' ]; do sleep 0.1; done`,
  ].join('\n');

  // Whom root works for: rows of root's environment and make's arguments, and an outer Makefile of
  // root's whose recipe runs `$(MAKE) -C clone test` (every recipe of the clone's make then sees the
  // MAKELEVEL of a sub-make), crossed with the ways a run ends: its suites pass or fail; INT to make's group (Ctrl+C), TERM to make alone (a kill),
  // HUP to make's group (the terminal closed), once the build is under way; or a SIGKILL of make's
  // shell then, the run's processes going on to their end (the suites after the build, whose files
  // no hand-back awaits), followed by the owner's own make, and by a second root run, whose first
  // recipe finds the files of the first given back already.
  for (const { who, env: rootEnv = {}, args = [], outer = false, works } of [
    { who: 'SUDO_UID the owner\'s', env: sudoBy(OWNER), works: true },
    { who: 'SUDO_UID the owner\'s, from an outer Makefile', env: sudoBy(OWNER), outer: true, works: true },
    { who: 'NUVARI_TRUST_CLONE_OWNER=1', args: ['NUVARI_TRUST_CLONE_OWNER=1'], works: true },
    { who: 'neither SUDO_UID nor NUVARI_TRUST_CLONE_OWNER', works: false },
    { who: 'a third account\'s SUDO_UID', env: sudoBy(THIRD), works: false },
  ]) {
    for (const { ends, suites = 0, signal, to } of [
      { ends: 'its suites pass' },
      { ends: 'its suites fail', suites: 3 },
      { ends: 'Ctrl+C stops it', signal: 'SIGINT', to: 'group' },
      { ends: 'a kill of make stops it', signal: 'SIGTERM', to: 'make' },
      { ends: 'the terminal closes', signal: 'SIGHUP', to: 'group' },
      { ends: 'a SIGKILL of make\'s shell cuts it off, and root runs make again', signal: 'SIGKILL', to: 'shell' },
    ].filter((row) => !outer || row.to !== 'shell')) {
      test(`as root with ${who}, when ${ends}`, { timeout: 120_000 }, async () => {
        const name = `${who.replace(/\W+/g, '-')}-${ends.replace(/\W+/g, '-')}`;
        const goOn = join(scratch, `${name}-go-on`);
        // A run that is not stopped, or that should never start, does not wait.
        if (!signal || !works) writeFileSync(goOn, '');
        const { clone, env: cloneEnv } = makeClone(name, stoppableBuild(goOn));
        const varLib = ownVarLib(name);
        const env = { ...cloneEnv, ...rootEnv, NUVARI_TEST_SUITES_EXIT: String(suites) };
        // The folder where root's make starts: the clone, or the outer Makefile's.
        let top = clone;
        if (outer) {
          top = join(scratch, `${name}-outer`);
          mkdirSync(top);
          writeFileSync(join(top, 'Makefile'), `test:\n\t$(MAKE) --no-print-directory -C '${clone}' test\n`);
        }
        const rootMake = (more = {}) => inVarLib(varLib, ['make', '--no-print-directory', '-C', top, ...args, 'test'], { env: { ...env, ...more } });
        if (!works) {
          for (const run of signal === 'SIGKILL' ? [rootMake(), rootMake()] : [rootMake()]) {
            assert.equal(run.status, 2, run.stdout + run.stderr);
            assert.match(run.stderr, refusal);
          }
          assert.deepEqual(ownedBy(clone, 0), [], 'files of root\'s in the clone');
          assert.equal(existsSync(join(clone, 'page/node_modules')), false, 'a recipe ran');
          assert.deepEqual(listing(join(varLib, 'nuvari-build')).length, 3, 'the earlier version\'s record');
          return;
        }
        let said;
        if (!signal) {
          const run = rootMake();
          said = run.stdout + run.stderr;
          assert.equal(run.status, suites ? 2 : 0, said);
          if (suites) assert.match(run.stderr, /Error 3/);
        } else {
          const run = startMakeTest(top, env, varLibWrap(varLib), args);
          const { make, exited } = run;
          try {
            await run.underWay;
            const shell = processesWith(1, make.pid)[0];
            assert.ok(shell, 'make\'s recipe shell');
            process.kill({ group: -make.pid, make: make.pid, shell }[to], signal);
            const [, endedBy] = await exited;
            if (signal !== 'SIGKILL') assert.equal(endedBy, signal, run.output);
            writeFileSync(goOn, '');
            // The processes of the run, which a SIGKILL of make's shell leaves going on.
            while (processesWith(2, make.pid).length) await sleep(100);
          } finally {
            try { process.kill(-make.pid, 'SIGKILL'); } catch { /* the group has ended */ }
          }
          said = run.output;
          if (signal !== 'SIGKILL') {
            assert.equal(lstatSync(join(clone, 'build/dev/stopped')).uid, OWNER, said);
          } else {
            assert.equal(lstatSync(join(clone, 'build/suite-logs/cpp.log')).uid, 0, `the cut-off run left nothing of root's\n${said}`);
            // The owner's own make, in a temporary folder they may write; its standard input, as
            // above, no socket.
            const ownersTmp = join(scratch, `${name}-tmp`);
            mkdirSync(ownersTmp);
            spawnSync('chown', [`${OWNER}:${OWNER}`, ownersTmp]);
            const ownersMake = () => spawnSync(AS_OWNER[0], [...AS_OWNER.slice(1), 'make', '--no-print-directory', '-C', clone, 'test'], { encoding: 'utf8', env: { ...cloneEnv, TMPDIR: ownersTmp }, stdio: ['ignore', 'pipe', 'pipe'] });
            const failed = ownersMake();
            assert.equal(failed.status, 2, failed.stdout + failed.stderr);
            assert.match(failed.stderr, ownersMessage('build/suite-logs is', clone));
            const seen = join(scratch, `${name}-seen`);
            const again = rootMake({ NUVARI_TEST_SEEN: seen });
            said = again.stdout + again.stderr;
            assert.equal(again.status, 0, said);
            assert.equal(readFileSync(seen, 'utf8'), '', 'root\'s files in the clone as the second run\'s first recipe ran');
            assertGivenBack(clone, said);
            const owners = ownersMake();
            assert.equal(owners.status, 0, owners.stdout + owners.stderr);
          }
        }
        assertGivenBack(clone, said);
        assert.ok(lstatSync(join(clone, 'page/node_modules/vite/index.js')).uid === OWNER && lstatSync(join(clone, 'build/dev/bin/nuvari-node')).isSymbolicLink(), said);
        assert.equal(existsSync(join(varLib, 'nuvari-build')), false, 'the earlier version\'s records');
      });
    }
  }

  // The hand-back in the clone CLONE as root for its owner (SUDO_UID), in a mount namespace of the
  // test's own with its own /var/lib: the lines of shell SETUP, then the hand-back with RECIPE (in
  // $RECIPE), in the background while the lines DURING run where there are any (its number in
  // $handBack), then the lines AFTER, in the clone.
  function handBack(clone, name, recipe, { setUp = ':', during, after = ':' } = {}) {
    const run = 'bash scripts/give-back-to-owner.sh -c "$RECIPE"';
    const script = ['set -e', bindVarLib(ownVarLib(name)), setUp, during ? `${run} & handBack=$!\n${during}\nwait "$handBack"` : run, after].join('\n');
    return spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], {
      cwd: clone, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], env: { ...cleanEnv, ...sudoBy(OWNER), RECIPE: recipe },
    });
  }

  // What root's run makes that the owner must not get: the links are given themselves, and what they
  // name keeps its owner; a file with a link outside the clone stays root's, while one whose links
  // are all in the clone goes back; a pipe and a device node stay root's; each kept one is named.
  // What is mounted below the clone is not entered: a bind mount of a folder and of a file from the
  // clone's own file system, and a tmpfs, mounted in the test's namespace before the run (their
  // mount points the owner's). What a process that the recipe left in the background writes after the
  // recipe's shell has ended goes back too. Every recipe makes build/made, which goes back.
  for (const { as, setUp, recipe, kept = [], says = [], after, shows } of [
    {
      as: 'links to a folder and to a file outside the clone are given themselves',
      recipe: () => `mkdir build && ln -s '${outsideFolder}' build/to-folder && ln -s '${outsideFile}' build/to-file`,
    },
    {
      as: 'a file with a hard link outside the clone stays root\'s, named; one whose links are all in the clone goes back',
      recipe: (name) => `mkdir build && touch build/linked build/twice && ln build/linked '${join(scratch, `${name}-linked-outside`)}' && ln build/twice build/twice-too`,
      kept: ['build/linked'],
      says: [/^\.\/build\/linked stays root's: it has a link outside the clone$/m],
    },
    {
      as: 'a pipe and a device node stay root\'s, named',
      recipe: () => 'mkdir build && mkfifo build/pipe && mknod build/null c 1 3',
      kept: ['build/pipe', 'build/null'],
      says: [/^\.\/build\/pipe stays root's: it is not a file, folder or link$/m, /^\.\/build\/null stays root's: it is not a file, folder or link$/m],
    },
    {
      as: 'what is mounted below the clone, a bind mount from its own file system too, keeps its owners',
      setUp: () => [
        `${AS_OWNER.join(' ')} sh -c 'mkdir -p build/bound build/tmpfs && touch build/bound-file'`,
        `mount --bind '${outsideFolder}' build/bound && mount --bind '${outsideFile}' build/bound-file`,
        'mount -t tmpfs nuvari-test build/tmpfs && touch build/tmpfs/file',
      ].join('\n'),
      recipe: () => 'touch build/bound/made-inside build/tmpfs/made-inside',
      after: 'stat -c %u build/tmpfs/file build/tmpfs/made-inside build/bound/made-inside build/bound-file',
      shows: '0\n0\n0\n0\n',
    },
    {
      as: 'what a process that the recipe left in the background writes once the recipe\'s shell has ended goes back',
      recipe: () => 'mkdir build && { (sleep 3; touch build/late) & }',
      after: 'stat -c %u build/late',
      shows: `${OWNER}\n`,
    },
  ]) {
    test(as, () => {
      const name = `made-${as.replace(/\W+/g, '-')}`;
      const { clone } = makeClone(name);
      const run = handBack(clone, name, `${recipe(name)} && touch build/made`, { setUp: setUp?.(), after });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(lstatSync(join(clone, 'build/made')).uid, OWNER, run.stderr);
      assertGivenBack(clone, run.stderr, kept);
      for (const said of says) assert.match(run.stderr, said);
      if (shows) assert.equal(run.stdout, shows, run.stderr);
    });
  }

  // A tree deeper than the walk's open files reach (`ulimit -n`, which sets the hard limit too): the
  // walk cannot tell the mount of the folder where its handles run out, and names it, with the
  // reason, as staying root's with what is below it. Every entry of root's left is named, by itself
  // or as below a named folder.
  test('what lies deeper than the walk\'s open files reach stays root\'s, named with the reason', () => {
    const { clone } = makeClone('deep');
    const deep = `build/${'d/'.repeat(300)}`;
    const run = handBack(clone, 'deep', `mkdir -p ${deep} && touch ${deep}f build/made`, { setUp: 'ulimit -n 256' });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(lstatSync(join(clone, 'build/made')).uid, OWNER, run.stderr);
    assert.match(run.stderr, /^\.\/build(\/d)+ and what is root's below it stay root's: its mount cannot be told: Too many open files$/m);
    const named = [...run.stderr.matchAll(/^(?:what is root's below (\S+) stays|(\S+) and what is root's below it stay|(\S+) stays) root's: /gm)]
      .map(([, below, withBelow, itself]) => (itself ? { path: itself } : { path: below ?? withBelow, below: true }));
    const left = ownedBy(clone, 0).map((path) => `.${path.slice(clone.length)}`);
    assert.ok(left.length > 0, 'a tree deeper than the walk reaches');
    const unnamed = left.filter((path) => !named.some((place) => path === place.path || (place.below && path.startsWith(`${place.path}/`))));
    assert.deepEqual(unnamed, [], run.stderr);
  });

  // A make of the owner's, or of another account, in the owner's clone where root's entries stop a
  // recipe (the build's stand-in cannot write build/dev), with mounts below the clone in the test's
  // mount namespace. The recipe fails; to the owner, make names what is root's and the command that
  // gives root's entries in the clone back, which root runs as sudo would run it for the owner, from
  // another folder; to anyone else, it names the clone's owner and no command. Then make runs again.
  // What a mount below the clone holds is never given: build/ a tmpfs of root's, or a folder of
  // root's outside the clone bound at mnt-bound beside a build/ of root's, among few entries of
  // root's or among more than a line names. The clone's folder itself root's makes root its owner.
  for (const { as, by = OWNER, setUp, named, owner = OWNER, second, roots, kept = [], says = [] } of [
    {
      as: 'build/ is a mount of its own, of root\'s',
      setUp: () => `mkdir build && chown ${OWNER}:${OWNER} build && mount -t tmpfs -o mode=755 nuvari-test build && mkdir build/roots && touch build/roots/file`,
      named: () => 'build is',
      second: 2,
      roots: ['build', 'build/roots', 'build/roots/file'],
      says: [/^\.\/build and what is root's below it stay root's: it is another mount than the clone's$/m],
    },
    {
      as: 'a folder of root\'s from outside is bound at mnt-bound, beside a build/ of root\'s',
      setUp: (outside) => `mkdir build mnt-bound && chown ${OWNER}:${OWNER} mnt-bound && mount --bind '${outside}' mnt-bound`,
      named: () => 'build, mnt-bound are',
      second: 0,
      roots: ['mnt-bound', 'mnt-bound/file'],
      says: [/^\.\/mnt-bound and what is root's below it stay root's: it is another mount than the clone's$/m],
    },
    {
      as: 'a folder of root\'s from outside is bound at mnt-bound, among more entries of root\'s than a line names',
      setUp: (outside) => `mkdir build mnt-bound roots && touch roots/r{1..6} && chown ${OWNER}:${OWNER} mnt-bound roots && mount --bind '${outside}' mnt-bound`,
      named: () => 'build, mnt-bound and 6 more in build, mnt-bound, roots are',
      second: 0,
      roots: ['mnt-bound', 'mnt-bound/file'],
      says: [/^\.\/mnt-bound and what is root's below it stay root's: it is another mount than the clone's$/m],
    },
    {
      as: 'a tmpfs of the owner\'s at mnt-tmp holds a file of root\'s, beside a build/ of root\'s',
      setUp: () => `mkdir build mnt-tmp && chown ${OWNER}:${OWNER} mnt-tmp && mount -t tmpfs -o mode=755,uid=${OWNER},gid=${OWNER} nuvari-test mnt-tmp && touch mnt-tmp/file`,
      named: () => 'build is',
      second: 0,
      roots: ['mnt-tmp/file'],
    },
    {
      as: 'another account runs make in the owner\'s clone',
      by: THIRD,
      setUp: () => 'mkdir build',
      named: () => 'build is',
      second: 2,
      roots: ['build'],
      kept: ['build'],
    },
    {
      as: 'the clone\'s folder is root\'s',
      setUp: () => 'chown 0:0 . && mkdir build',
      named: (clone) => `${clone} is`,
      owner: 0,
      second: 2,
      roots: ['', 'build'],
      kept: ['build'],
    },
  ]) {
    test(`make names what of root's stopped it, and a command that gives it back to the clone's owner alone, where ${as}`, () => {
      const name = `owners-${as.replace(/\W+/g, '-')}`;
      const { clone, env } = makeClone(name, 'mkdir -p build/dev/bin && touch build/dev/bin/agent');
      const makersTmp = join(scratch, `${name}-tmp`);
      mkdirSync(makersTmp);
      spawnSync('chown', [`${by}:${by}`, makersTmp]);
      const said = ['first', 'advice', 'second'].map((run) => join(scratch, `${name}-${run}`));
      // A folder of root's outside the clone, of this row's own.
      const outside = join(scratch, `${name}-outside`);
      mkdirSync(outside);
      writeFileSync(join(outside, 'file'), '');
      const usersMake = `TMPDIR='${makersTmp}' setpriv --reuid=${by} --regid=${by} --clear-groups make --no-print-directory -C '${clone}' test`;
      const script = [
        'set -u',
        bindVarLib(ownVarLib(name)),
        setUp(outside),
        `${usersMake} >'${said[0]}' 2>&1; echo "first $?"`,
        `command=$(sed -n 's/^\`\\(sudo make .*\\)\` gives root.s entries in the clone to you: .*$/\\1/p' '${said[0]}')`,
        `[ -z "$command" ] || (cd '${scratch}' && sudo() { SUDO_UID=${by} SUDO_GID=${by} SUDO_USER=uid-${by} "$@"; } && eval "$command") >'${said[1]}' 2>&1`,
        `${usersMake} >'${said[2]}' 2>&1; echo "second $?"`,
        'echo "root\'s: $(find . -user 0 | sort | tr "\\n" " ")"',
      ].join('\n');
      const run = spawnSync('/usr/bin/unshare', ['--mount', '--propagation', 'private', 'bash', '-c', script], { cwd: clone, encoding: 'utf8', env, stdio: ['ignore', 'pipe', 'pipe'] });
      const [first, advice, again] = said.map((file) => (existsSync(file) ? readFileSync(file, 'utf8') : ''));
      const all = `${run.stderr}${first}${advice}${again}`;
      const expected = ['first 2', `second ${second}`, `root's: ${roots.map((path) => (path ? `./${path} ` : '. ')).sort().join('')}`];
      assert.equal(run.stdout, `${expected.join('\n')}\n`, all);
      if (by === owner) {
        assert.match(first, ownersMessage(named(clone), clone));
      } else {
        assert.match(first, othersMessage(named(clone), by, owner));
        assert.doesNotMatch(first, /sudo/, 'a command to run as root');
        assert.equal(advice, '', 'advice followed');
      }
      // Each named once, though root's make gives back before its recipe too.
      for (const words of says) assert.equal(advice.match(new RegExp(words.source, 'gm'))?.length, 1, `named once: ${words}\n${advice}`);
      assertGivenBack(clone, all, kept);
      assert.deepEqual([outside, join(outside, 'file')].map((path) => lstatSync(path).uid), [0, 0], 'the folder outside the clone');
    });
  }

  // In a shell script while the hand-back whose number is $handBack runs: the number of its walk
  // once its recipe has ended (and made `recipe-ended`) in $walker; or the script fails once the
  // hand-back has ended.
  const findWalker = [
    'walker=',
    'while [ -z "$walker" ]; do',
    '  kill -0 "$handBack" 2>/dev/null || { echo "the hand-back ended before its walk was seen" >&2; exit 1; }',
    '  [ -e recipe-ended ] || continue',
    '  for stat in /proc/[0-9]*/stat; do',
    '    read -r line 2>/dev/null <"$stat" || continue',
    '    [[ $line == *" (perl) "?" $handBack "* ]] && walker=${stat#/proc/} walker=${walker%/stat} && break',
    '  done',
    'done',
  ].join('\n');

  // The run makes build/, holding many folders of files, and a folder of root's outside the clone
  // that holds the same names. Once the walk after the recipe is inside one of build/'s folders, it
  // is stopped, the owner swaps build/ for a link to that twin outside, and the walk goes on: it
  // walks build/ as the folder it was, now at build.away, and gives nothing outside the clone. A walk
  // that changed each entry by its path from the clone's top gave the twin's files away.
  test('a folder that the owner swaps for a link while root walks it is walked as the folder it was', { timeout: 60_000 }, () => {
    const { clone } = makeClone('swapped');
    const twin = join(scratch, 'swapped-twin');
    const run = handBack(clone, 'swapped', `for top in build '${twin}'; do mkdir "$top" && (cd "$top" && mkdir d{0..39} && touch d{0..39}/f{0..249}); done && touch recipe-ended`, {
      during: [
        findWalker,
        'inside() { [ /proc/"$walker"/cwd/.. -ef build ]; }',
        'until inside; do kill -0 "$walker" 2>/dev/null || { echo "the walk ended before it was seen in build/" >&2; exit 1; }; done',
        'kill -STOP "$walker"',
        'inside || { kill -CONT "$walker"; echo "the walk left build/ before it was stopped" >&2; exit 1; }',
        `${AS_OWNER.join(' ')} sh -c 'mv build build.away && ln -s "$0" build' '${twin}'`,
        'kill -CONT "$walker"',
      ].join('\n'),
    });
    assert.equal(run.status, 0, run.stderr);
    assert.deepEqual([lstatSync(twin).uid, ...ownedBy(twin, OWNER)], [0], 'the twin outside the clone given to its owner');
    assert.ok(lstatSync(join(clone, 'build')).isSymbolicLink());
    assertGivenBack(clone, run.stderr);
  });

  // A file of root's with a link outside the clone and one in each of 40 folders of the owner's,
  // beside many files of root's. Once the walk after the recipe has finished some of those folders
  // and not entered others, it is stopped, the owner renames the link of each finished folder into
  // one not yet entered, and the walk goes on: it meets those links again, at other places, but as
  // many links as the file has only if it counts a link that has gone from where it was met. The
  // file keeps its owner, named. The test watches the walk's working folder without a pause (the
  // shell's own tests, no program started), and stops the walk once it is in a second of those
  // folders, the first then walked; a look that finds none walked, or none left, lets it go on and
  // stops it again.
  test('a link renamed from a folder walked already into one not yet walked is not counted twice', { timeout: 60_000 }, () => {
    const { clone } = makeClone('renamed');
    const folders = join(clone, 'page/w');
    for (let j = 0; j < 40; j++) mkdirSync(join(folders, `s${j}`), { recursive: true });
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, join(clone, 'page')]);
    const outside = join(scratch, 'renamed-linked-outside');
    const run = handBack(clone, 'renamed', `for j in {0..39}; do touch page/w/s$j/f{0..249}; done && touch page/w/s0/x && ln page/w/s0/x '${outside}' && for j in {1..39}; do ln page/w/s0/x page/w/s$j/x; done && mkdir build && touch recipe-ended`, {
      during: [
        findWalker,
        'in_folder() { [ /proc/"$walker"/cwd/.. -ef page/w ]; }',
        'until in_folder && [ -n "${first:-}" ] && ! [ /proc/"$walker"/cwd -ef "$first" ]; do',
        '  kill -0 "$walker" 2>/dev/null || { echo "the walk ended before it was seen in a second folder" >&2; exit 1; }',
        '  [ -n "${first:-}" ] || ! in_folder || first=$(readlink /proc/"$walker"/cwd)',
        'done',
        'while :; do',
        '  kill -STOP "$walker" 2>/dev/null || { echo "the walk ended before it was seen between the folders" >&2; exit 1; }',
        '  here=$(readlink /proc/"$walker"/cwd) walked=() unwalked=()',
        '  for folder in page/w/s*; do',
        '    [ "$here" != "$PWD/$folder" ] || continue',
        `    if [ -n "$(find "$folder" -mindepth 1 -user ${OWNER} -print -quit)" ]; then walked+=("$folder"); else unwalked+=("$folder"); fi`,
        '  done',
        '  [ ${#walked[@]} -gt 0 ] && [ ${#unwalked[@]} -gt 0 ] && break',
        '  kill -CONT "$walker"',
        '  sleep 0.01',
        'done',
        `for folder in "\${walked[@]}"; do ${AS_OWNER.join(' ')} mv "$folder/x" "\${unwalked[0]}/x-\${folder##*/}"; done`,
        'kill -CONT "$walker"',
      ].join('\n'),
    });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(lstatSync(outside).uid, 0, run.stderr);
    assert.match(run.stderr, /^\.\/page\/w\/s\d+\/x(-s\d+)? stays root's: it has a link outside the clone$/m);
  });

  // Two files of root's, each with a link in each of 12 folders of the owner's beside many files of
  // root's, one of them with a link outside the clone too. Once the walk after the recipe has
  // finished one of those folders and not entered another, it is stopped, the owner moves both links
  // of the finished folder into the other, and the walk goes on: it meets those links again, and so
  // as many links as each file has, but never in one consistent look while one met has gone. The
  // file with a link outside keeps its owner, named; the other, whose links are all in the clone,
  // goes back once the walk has looked at them again.
  test('files whose links move while the walk counts them go back only where every link is in the clone', { timeout: 60_000 }, () => {
    const { clone } = makeClone('moving');
    const folders = Array.from({ length: 12 }, (_, j) => join(clone, 'page/m', `s${j}`));
    for (const folder of folders) mkdirSync(folder, { recursive: true });
    spawnSync('chown', ['-R', `${OWNER}:${OWNER}`, join(clone, 'page')]);
    const outside = join(scratch, 'moving-linked-outside');
    const recipe = [
      'touch page/m/s{0..11}/f{0..999} page/m/s0/{x,y}',
      `ln page/m/s0/x '${outside}'`,
      'for j in {1..11}; do ln page/m/s0/x page/m/s$j/x && ln page/m/s0/y page/m/s$j/y; done',
      'mkdir build && touch recipe-ended',
    ].join(' && ');
    const run = handBack(clone, 'moving', recipe, {
      during: [
        findWalker,
        'while :; do',
        '  kill -STOP "$walker" 2>/dev/null || { echo "the walk ended before it was seen between the folders" >&2; exit 1; }',
        '  here=$(readlink /proc/"$walker"/cwd) walked=() unwalked=()',
        '  for folder in page/m/*; do',
        '    [ "$here" != "$PWD/$folder" ] || continue',
        `    if [ -n "$(find "$folder" -mindepth 1 -user ${OWNER} -print -quit)" ]; then walked+=("$folder"); else unwalked+=("$folder"); fi`,
        '  done',
        '  [ ${#walked[@]} -gt 0 ] && [ ${#unwalked[@]} -gt 0 ] && break',
        '  kill -CONT "$walker"',
        'done',
        `${AS_OWNER.join(' ')} sh -c 'mv "$0/x" "$1/x-moved" && mv "$0/y" "$1/y-moved"' "\${walked[0]}" "\${unwalked[0]}"`,
        'kill -CONT "$walker"',
      ].join('\n'),
    });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(lstatSync(outside).uid, 0, run.stderr);
    assert.equal(lstatSync(join(folders.find((folder) => existsSync(join(folder, 'y'))), 'y')).uid, OWNER, run.stderr);
    assert.match(run.stderr, /^\.\/page\/m\/s\d+\/x(-moved)? stays root's: it has a link outside the clone$/m);
  });

  // The clone's owner deletes a folder of theirs holding many files of root's once the walk after
  // the recipe has begun: the files gone between the walk's listing of the folder and its opening of
  // each are passed over without a word, and the walk goes on to the end.
  test('files deleted while the walk goes through their folder are passed over', { timeout: 60_000 }, () => {
    const { clone } = makeClone('deleted');
    mkdirSync(join(clone, 'page/gone'), { recursive: true });
    spawnSync('chown', [`${OWNER}:${OWNER}`, join(clone, 'page'), join(clone, 'page/gone')]);
    const run = handBack(clone, 'deleted', 'touch page/gone/f{0..19999} && mkdir build && touch build/made recipe-ended', {
      during: `${findWalker}\n${AS_OWNER.join(' ')} rm -r page/gone`,
    });
    assert.equal(run.status, 0, run.stderr);
    assert.equal(run.stderr, '');
    assert.equal(existsSync(join(clone, 'page/gone')), false);
    assertGivenBack(clone, run.stderr);
  });

  // A standard error that is closed, or a pipe whose reader has gone (`sudo make … 2>&1 | tee log`,
  // the tee ended by the same Ctrl+C), ends no walk: a pipe that the run makes in its build/ is named
  // on it before build/ is given, after its subtree.
  for (const { stderr, as } of [
    { stderr: 'closed', as: 'closed' },
    { stderr: 'gone', as: 'a pipe whose reader has gone' },
  ]) {
    test(`gives root's files back with its standard error ${as}`, async () => {
      const { clone } = makeClone(`stderr-${stderr}`);
      const recipe = 'mkdir build && mkfifo build/pipe && touch build/roots';
      const [wrapper, ...wrapArgs] = varLibWrap(ownVarLib(`stderr-${stderr}`));
      const root = spawn(wrapper, [...wrapArgs, 'bash', '-c', `bash scripts/give-back-to-owner.sh -c '${recipe}'${stderr === 'closed' ? ' 2>&-' : ''}`], { cwd: clone, env: { ...cleanEnv, ...sudoBy(OWNER) }, stdio: ['ignore', 'ignore', 'pipe'] });
      root.stderr.destroy();
      const [code] = await once(root, 'exit');
      assert.equal(code, 0);
      assert.deepEqual(['build', 'build/roots', 'build/pipe'].map((path) => lstatSync(join(clone, path)).uid), [OWNER, OWNER, 0]);
    });
  }

  // A TERM that reaches the hand-back while it walks, after the recipe has ended, passes nothing on
  // to the process that has taken the recipe's number since. In a process id namespace of the test's
  // own, where the kernel gives the next process the number asked for (ns_last_pid): once the walk
  // has begun, it is stopped, a process is started with the ended recipe's number, the hand-back gets
  // TERM, and the walk goes on. That process ends only by the test's KILL afterwards.
  test('a TERM during the walk after the recipe has ended passes nothing on to a process that took the recipe\'s number', { timeout: 60_000 }, () => {
    const { clone } = makeClone('reaped');
    const script = [
      'set -u',
      bindVarLib(ownVarLib('reaped')),
      "bash scripts/give-back-to-owner.sh -c 'mkdir -p build/d{0..39} && touch build/d{0..39}/f{0..249} && echo $$ >recipe-number && touch recipe-ended' &",
      'handBack=$!',
      findWalker,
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
    const run = spawnSync('/usr/bin/unshare', ['--pid', '--fork', '--mount-proc', 'bash', '-c', script], { cwd: clone, encoding: 'utf8', env: { ...cleanEnv, ...sudoBy(OWNER) } });
    assert.equal(run.stdout, `hand-back ${128 + 15}\ntaker ${128 + 9}\n`, run.stderr);
    assertGivenBack(clone, run.stderr);
  });

  // Root in a clone of its own (CI's case), with or without sudo's variables: the recipe runs with
  // bash, make's SHELL, and nothing is given to anyone, nor said.
  for (const { who, env } of [
    { who: 'without sudo', env: {} },
    { who: 'through sudo', env: sudoBy(OWNER) },
  ]) {
    test(`in root's own clone, ${who}, runs the recipe with bash and leaves root's files root's`, () => {
      const clone = join(scratch, `roots-own-${who.replace(/\W+/g, '-')}`);
      mkdirSync(join(clone, 'scripts/lib'), { recursive: true });
      for (const file of ['scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl']) copyFileSync(join(repo, file), join(clone, file));
      const run = spawnSync('bash', ['scripts/give-back-to-owner.sh', '-c', 'echo "${BASH_VERSION:-not bash}" && mkdir build && touch build/made'], { cwd: clone, encoding: 'utf8', env: { ...cleanEnv, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stderr, '');
      assert.match(run.stdout, /^\d+\.\d+\S*\n$/);
      assert.deepEqual(['build', 'build/made'].map((path) => lstatSync(join(clone, path)).uid), [0, 0]);
    });
  }
});

// A clone of one's own, where nothing is given back: the real Makefile, make's shell and apt.sh, the
// stand-ins of apt-get, dpkg and sudo (fake_apt.mjs) first on the PATH, and apt's and dpkg's folders
// in the clone, never the machine's (apt.sh asks apt-config where they are); `make deps` and the
// build's CMake run the shell lines DEPS and CMAKE. With USER, it is that account's, which runs make
// through the sudo stand-in. The environment of make's run, whose every process NUVARI_TEST_RUN
// marks.
const AS_USER = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
function ownClone({ deps = 'true', cmake = 'true', user = false }) {
  const clone = mkdtempSync(join(tmpdir(), 'nuvari-own-clone-'));
  mkdirSync(join(clone, 'scripts/lib'), { recursive: true });
  for (const file of ['Makefile', 'scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl', 'scripts/lib/apt.sh', 'scripts/lib/node_binaries.sh']) copyFileSync(join(repo, file), join(clone, file));
  writeFileSync(join(clone, 'apt.conf'), `Dir::State::status "${clone}/dpkg/status";\nDir::State::lists "${clone}/lists/";\n`);
  writeFileSync(join(clone, 'scripts/install-deps.sh'), `${deps}\n`);
  installFakeApt(join(clone, 'bin'));
  writeFileSync(join(clone, 'bin/cmake'), `#!/bin/bash\n${cmake}\n`);
  chmodSync(join(clone, 'bin/cmake'), 0o755);
  // A temporary folder that the user may write: the run's own lets other accounts only pass.
  mkdirSync(join(clone, 'tmp'));
  if (user) spawnSync('chown', ['-R', '65534:65534', clone]);
  const { MAKEFLAGS, MAKELEVEL, NUVARI_APT_WAITERS, ...env } = process.env;
  return {
    clone,
    env: { ...env, PATH: `${join(clone, 'bin')}:${process.env.PATH}`, TMPDIR: join(clone, 'tmp'), NUVARI_TEST_RUN: clone, FAKE_APT: clone, XDG_CACHE_HOME: join(clone, 'cache'), NUVARI_APT_LOCK_SECONDS: '60', APT_CONFIG: join(clone, 'apt.conf'), DPKG_ADMINDIR: join(clone, 'dpkg') },
  };
}

// Ends every process of the run in CLONE that is left, and removes the clone.
function removeOwnClone(clone) {
  for (const pid of processesMarkedBy(clone)) try { process.kill(pid, 'SIGKILL'); } catch { /* ended */ }
  rmSync(clone, { recursive: true, force: true });
}

// What the stand-ins noted in the file NAME of CLONE, each line once.
const noted = (clone, name) => (existsSync(join(clone, name)) ? [...new Set(readFileSync(join(clone, name), 'utf8').trim().split('\n'))] : []);

// A kill of make (a TERM to make alone, as `kill` or a service manager's stop sends it) in a clone of
// one's own: make passes it to its recipe's shell only, and the whole recipe ends, a sub-make and what
// it started included, before make does. The build's stand-in leaves a process in the background, or
// installs a package with scripts/lib/apt.sh as root or as a user through sudo: apt-get, and the sudo
// above it, get INT alone, dpkg is never signalled and installs the package whole, and make waits for
// it.
for (const { as, cmake, wrap = [], apt = false, sudo = false } of [
  { as: 'a build that left a process in the background', cmake: 'sleep 600 &\necho nuvari-build-under-way\nwait' },
  { as: 'dpkg at work for make deps, as root', cmake: '. scripts/lib/apt.sh\necho nuvari-build-under-way\napt_ensure nuvari-fake-package', wrap: process.getuid() === 0 ? [] : ['unshare', '--map-root-user'], apt: true },
  { as: 'dpkg at work for make deps, through sudo', cmake: '. scripts/lib/apt.sh\necho nuvari-build-under-way\napt_ensure nuvari-fake-package', wrap: process.getuid() === 0 ? AS_USER : [], apt: true, sudo: true },
]) {
  test(`a kill of make ends every process of its recipe before make ends, in a clone of one's own: ${as}`, { timeout: 60_000 }, async () => {
    const { clone, env } = ownClone({ cmake, user: wrap === AS_USER });
    try {
      writeFileSync(join(clone, 'installing-seconds'), '5');
      const run = startMakeTest(clone, env, wrap);
      const { make, exited } = run;
      try {
        await run.underWay;
        for (const end = Date.now() + 30_000; apt && !existsSync(join(clone, 'installing')); await sleep(100)) assert.ok(Date.now() < end, `dpkg never began:\n${run.output}`);
        process.kill(make.pid, 'SIGTERM');
        const [, endedBy] = await exited;
        assert.equal(endedBy, 'SIGTERM', run.output);
        assert.deepEqual(processesMarkedBy(clone), [], `every process of make's recipe has ended when make ends\n${run.output}`);
        if (apt) {
          assert.deepEqual(noted(clone, 'dpkg-signals'), [], `dpkg never signalled\n${run.output}`);
          assert.equal(readFileSync(join(clone, 'dpkg-status'), 'utf8'), 'nuvari-fake-package installed\n', 'installed whole');
          assert.deepEqual(noted(clone, 'apt-get-signals'), ['INT'], 'apt-get stopped by INT alone');
          assert.deepEqual(noted(clone, 'sudo-signals'), sudo ? ['INT'] : [], 'sudo stopped by INT alone');
          assert.match(run.output, /^make deps stopped: waiting for apt to finish its current step/m);
        }
      } finally {
        try { process.kill(-make.pid, 'SIGKILL'); } catch { /* the group has ended */ }
      }
    } finally {
      removeOwnClone(clone);
    }
  });
}

// make's shell where it cannot read what it needs runs nothing and says so in one line, naming the
// cause: /proc not mounted (a tmpfs over it, in a mount namespace of the test's own), a /proc of
// another process namespace (the machine's, the shell in a process namespace of the test's own, where
// its number, 1, is another process's in that /proc; or, in a mount namespace of the test's own, that
// of a process namespace whose one process mounted it and ended, where the shell has no number), or
// too few file descriptors for its pipes, with bash's reason.
for (const { as, wrap, says } of [
  {
    as: '/proc is not mounted',
    wrap: ['unshare', ...(process.getuid() === 0 ? [] : ['--map-root-user']), '--mount', '--propagation', 'private', 'sh', '-c', 'mount -t tmpfs nuvari-test /proc && exec "$@"', 'sh'],
    says: /^make's shell cannot find \/proc\/self: it tells the recipe's processes apart through \/proc, which must be mounted\. Nothing was run\.\n$/,
  },
  {
    as: '/proc is another process namespace\'s',
    wrap: ['unshare', ...(process.getuid() === 0 ? [] : ['--map-root-user']), '--pid', '--fork'],
    says: /^make's shell cannot find itself in \/proc \(\/proc\/self is not \/proc\/1\): it tells the recipe's processes apart through \/proc, which must be its own process namespace's\. Nothing was run\.\n$/,
  },
  {
    as: '/proc is that of a process namespace that the shell is not in',
    wrap: ['unshare', ...(process.getuid() === 0 ? [] : ['--map-root-user']), '--mount', '--propagation', 'private', 'sh', '-c', 'unshare --pid --fork mount -t proc nuvari-test /proc && exec "$@"', 'sh'],
    says: /^make's shell cannot find itself in \/proc \(\/proc\/self is not \/proc\/\d+\): it tells the recipe's processes apart through \/proc, which must be its own process namespace's\. Nothing was run\.\n$/,
  },
  {
    as: 'too few file descriptors',
    wrap: ['sh', '-c', 'ulimit -n 12 && exec "$@"', 'sh'],
    says: /^make's shell cannot open the pipes through which it awaits the recipe's processes \(Too many open files: ulimit -n allows 12\)\. Nothing was run\.\n$/,
  },
]) {
  test(`make's shell says in one line why it cannot run a recipe where ${as}`, () => {
    const clone = mkdtempSync(join(tmpdir(), 'nuvari-shell-lacks-'));
    try {
      mkdirSync(join(clone, 'scripts/lib'), { recursive: true });
      for (const file of ['scripts/give-back-to-owner.sh', 'scripts/lib/give_back_walk.pl']) copyFileSync(join(repo, file), join(clone, file));
      const [program, ...args] = [...wrap, 'bash', 'scripts/give-back-to-owner.sh', '-c', 'touch ran'];
      const run = spawnSync(program, args, { cwd: clone, encoding: 'utf8', env: cleanEnv, stdio: ['ignore', 'pipe', 'pipe'] });
      assert.equal(run.status, 1, run.stderr);
      assert.match(run.stderr, says);
      assert.equal(existsSync(join(clone, 'ran')), false, 'the recipe ran');
    } finally {
      rmSync(clone, { recursive: true, force: true });
    }
  });
}

// The shell of apt.sh holds, while apt-get runs, only the pipe of a process above it that
// NUVARI_APT_WAITERS names with its start time, and opens nothing else: not a path of an entry's
// making (its descriptor `../../../../FOLDER/created`), nor the pipe of a process that is not above it
// (one that ran beside it, its start time right), nor a descriptor of a process above it that is no
// pipe, nor an entry of another form. The pipe of make's shell above it, named among them, it holds.
test('apt.sh holds only the pipe of a shell above it that NUVARI_APT_WAITERS names, and opens nothing else', () => {
  const { clone, env } = ownClone({});
  try {
    const script = [
      'set -u',
      'start() { local line fields; read -r line <"/proc/$1/stat"; read -r -a fields <<<"${line##*) }"; echo "${fields[19]}"; }',
      'exec {mine}< <(:) {file}<apt.conf',
      'sleep 600 3< <(:) &',
      'beside=$!',
      'me=$$:$(start $$)',
      'waiters="$me:../../../..$PWD/created $beside:$(start "$beside"):3 $me:$file $me:${mine}x x$me:$mine $me:$mine"',
      'NUVARI_APT_WAITERS=$waiters bash -c \'. scripts/lib/apt.sh && apt_hold_waiters && for fd in "${apt_at_work_fds[@]}"; do readlink "/proc/self/fd/$fd"; done\'',
      'echo "mine $(readlink "/proc/$$/fd/$mine")"',
      'kill "$beside"',
    ].join('\n');
    const run = spawnSync('bash', ['-c', script], { cwd: clone, encoding: 'utf8', env, stdio: ['ignore', 'pipe', 'pipe'] });
    assert.equal(run.status, 0, run.stderr);
    const mine = /^mine (pipe:\[\d+\])$/m.exec(run.stdout)?.[1];
    assert.ok(mine, run.stdout);
    assert.equal(run.stdout, `${mine}\nmine ${mine}\n`, 'held by apt.sh\'s shell');
    assert.equal(existsSync(join(clone, 'created')), false, 'a file made from an entry');
  } finally {
    removeOwnClone(clone);
  }
});

// The processes of the run in CLONE whose command is NAME, zombies left out.
function living(clone, name) {
  return processesMarkedBy(clone).filter((pid) => {
    try {
      const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')')) === name && stat[stat.lastIndexOf(')') + 2] !== 'Z';
    } catch {
      return false;
    }
  });
}

// make TARGET in CLONE with ENV, through WRAP, as a terminal's foreground job: on a pseudo-terminal of
// script(1)'s, where `typed` writes to the terminal as a user types there (a Ctrl+C is 0x03), its
// output piped to a tee in the same job where TEE is set (`make deps 2>&1 | tee log`, which a Ctrl+C
// ends). make's parent, a perl that system() has ignore INT, writes make's wait status to
// `make-ended` in the clone once make has ended, whole (written beside it and renamed, so that a
// look meanwhile never reads an empty file as status 0); `ended()` is that status, or null while
// make runs. `make` is make's number once it has begun.
function startOnTerminal(clone, env, wrap, target, tee) {
  const ended = join(clone, 'make-ended');
  const parent = `perl -e 'system(@ARGV); open(my $ended, ">", "${ended}.new") or die "$!"; print $ended "$?\\n"; close($ended) && rename("${ended}.new", "${ended}") or die "$!"'`;
  const wrapper = `${wrap.join(' ')} ${parent} make --no-print-directory -C '${clone}' ${target}${tee ? ` 2>&1 | tee '${join(clone, 'log')}'` : ''}`;
  const child = spawn('script', ['-qfec', wrapper, '/dev/null'], { env: { ...env, SHELL: '/bin/bash' }, stdio: ['pipe', 'pipe', 'pipe'], detached: true });
  const run = { child, output: '', typed: (text) => child.stdin.write(text), closed: new Promise((resolve) => child.once('close', resolve)) };
  for (const stream of [child.stdout, child.stderr]) stream.on('data', (chunk) => { run.output += chunk; });
  run.ended = () => (existsSync(ended) ? Number(readFileSync(ended, 'utf8')) : null);
  run.make = () => {
    // Its environment is marked and names no MAKELEVEL: so is a child it has forked and not yet
    // exec'd, known by its parent.
    const tops = living(clone, 'make').filter((pid) => {
      const entries = environmentOf(pid);
      return entries?.includes(`NUVARI_TEST_RUN=${clone}`) && entries.every((entry) => !entry.startsWith('MAKELEVEL='));
    });
    const children = new Set(tops.flatMap((pid) => processesWith(1, pid)));
    return tops.find((pid) => !children.has(pid));
  };
  return run;
}

// make's wait status after a Ctrl+C has ended its recipe and the tee that reads its output: by INT,
// or, where its own word of the interrupt meets the tee's pipe without a reader, by that SIGPIPE
// (make 4.3); make 4.4 handles SIGPIPE as it does INT, waits for its recipe once more in that
// handler, finds none ("wait: No child processes") and ends with status 2. Asked of the rows that
// need it, where a make that is missing or not GNU make fails them by name.
function ctrlCEndsMake() {
  const version = spawnSync('make', ['--version'], { encoding: 'utf8' }).stdout?.match(/^GNU Make (\d+)\.(\d+)/m);
  assert.ok(version, 'make is GNU make, whose version `make --version` names');
  const [major, minor] = version.slice(1).map(Number);
  return major > 4 || (major === 4 && minor >= 4) ? [2, 2 << 8] : [2, 13];
}

// Waits until DONE() holds, polling; fails with WHAT once make has ended before.
async function until(run, done, what) {
  for (; !done(); await sleep(100)) assert.equal(run.ended(), null, `make ended before ${what}:\n${run.output}`);
}

// Whether the process PID ignores INT and TERM (its SigIgn mask in /proc/PID/status).
function ignoresIntAndTerm(pid) {
  let mask;
  try {
    mask = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^SigIgn:\s*([0-9a-f]+)$/m);
  } catch {
    return false;
  }
  const wanted = (1n << BigInt(constants.signals.SIGINT - 1)) | (1n << BigInt(constants.signals.SIGTERM - 1));
  return Boolean(mask) && (BigInt(`0x${mask[1]}`) & wanted) === wanted;
}

// Waits until DONE() holds, polling, for SECONDS at most; fails with WHAT once make has ended before,
// or the time has passed.
async function within(run, seconds, done, what) {
  for (const end = Date.now() + seconds * 1000; !done(); await sleep(100)) {
    assert.equal(run.ended(), null, `make ended before ${what}:\n${run.output}`);
    assert.ok(Date.now() < end, `${seconds} s passed before ${what}:\n${run.output}`);
  }
}

// Waits for make's end, for SECONDS at most, and then for all that the terminal showed until then:
// `script` ends once make's parent has, and its output is whole once it has closed.
async function endOf(run, seconds) {
  for (const end = Date.now() + seconds * 1000; run.ended() === null; await sleep(100)) assert.ok(Date.now() < end, `make still runs ${seconds} s on:\n${run.output}`);
  const closed = await Promise.race([run.closed.then(() => true), sleep(seconds * 1000).then(() => false)]);
  assert.ok(closed, `the terminal's output was still open ${seconds} s after make ended:\n${run.output}`);
}

// A stop of make while apt's current step lasts longer than the minute that make waits for what is
// left of a recipe: the test holds dpkg in its configuring (hold-dpkg, fake_apt.mjs) for 70 s after
// the stop, then lets it go. A Ctrl+C typed at the terminal of `make deps 2>&1 | tee log`, or a TERM
// to make alone, as root and through sudo; a TERM to make alone while `make test`'s build installs a
// package, which ends the recipe's shell, so that the apt-get goes to another parent; and a Ctrl+C
// while make deps' apt step runs below a node that the Ctrl+C ends, so that apt's shell goes to
// another parent before make's shell looks: make is still running when dpkg is let go, and ends
// after apt-get has ended, and then at once (well before another minute). dpkg is never signalled
// and installs the package whole. With more stops after a Ctrl+C, typed at the terminal or TERMs to
// make's shell, each once make has answered the one before: a second leaves make waiting for apt's
// step, and a third ends make at once, naming apt's step, apt-get among it, and how to configure what
// it leaves, while dpkg goes on. A process
// that the recipe left behind, keeping make's lifeline, in a session of its own (`setsid`), or the
// recipe's own process, which ignores the Ctrl+C, named apt-get, of make's account or, in root's
// make, of another: a Ctrl+C ends make after a minute, and well within the next, leaving it running,
// named; a second Ctrl+C, or after a kill of make a TERM to make's shell, once make says it waits,
// ends make at once. These rows wait a minute each, side by side.
describe('a stopped make waits for apt\'s step alone past its minute', { concurrency: true }, () => {
  // The step notes it where apt_ensure returned instead of ending its shell by the stop.
  const APT_STEP = '. scripts/lib/apt.sh\necho nuvari-build-under-way\napt_ensure nuvari-fake-package\necho $? >apt-step-returned';
  const NODE_APT_STEP = `node -e 'require("node:child_process").spawn("bash", ["-c", ". scripts/lib/apt.sh && apt_ensure nuvari-fake-package"], { stdio: "inherit" })'`;
  const asRoot = process.getuid() === 0 ? [] : ['unshare', '--map-root-user'];
  const throughSudo = process.getuid() === 0 ? AS_USER : [];
  for (const { as, stop, wrap, deps, cmake, target, tee = true } of [
    { as: 'a Ctrl+C of `make deps 2>&1 | tee log` as root', stop: 'Ctrl+C', wrap: asRoot, deps: APT_STEP, target: 'deps' },
    { as: 'a Ctrl+C of `make deps 2>&1 | tee log` through sudo', stop: 'Ctrl+C', wrap: throughSudo, deps: APT_STEP, target: 'deps' },
    { as: 'a kill of `make deps 2>&1 | tee log` as root', stop: 'TERM', wrap: asRoot, deps: APT_STEP, target: 'deps' },
    { as: 'a kill of `make test 2>&1 | tee log` while its build installs, through sudo', stop: 'TERM', wrap: throughSudo, cmake: APT_STEP, target: 'test' },
    { as: 'a Ctrl+C of `make deps` whose apt step runs below a node that the Ctrl+C ends, as root', stop: 'Ctrl+C', wrap: asRoot, deps: NODE_APT_STEP, target: 'deps', tee: false },
  ]) {
    test(`${as}: make ends only after apt-get has, and then at once`, { timeout: 300_000 }, async () => {
      const { clone, env } = ownClone({ deps, cmake, user: wrap === AS_USER });
      try {
        writeFileSync(join(clone, 'hold-dpkg'), '--configure');
        const run = startOnTerminal(clone, env, wrap, target, tee);
        await until(run, () => existsSync(join(clone, 'installing')), 'dpkg began');
        if (stop === 'Ctrl+C') run.typed('\x03');
        else process.kill(run.make(), 'SIGTERM');
        const stopped = Date.now();
        await until(run, () => noted(clone, 'apt-get-signals').includes('INT'), 'apt-get got INT');
        await until(run, () => Date.now() - stopped > 70_000, 'dpkg was let go, 70 s after the stop');
        rmSync(join(clone, 'hold-dpkg'));
        await endOf(run, 10);
        assert.deepEqual([...living(clone, 'apt-get'), ...living(clone, 'dpkg')], [], `apt-get and dpkg ended before make\n${run.output}`);
        assert.equal(existsSync(join(clone, 'apt-step-returned')), false, `the recipe's shell ended by the stop, not after apt_ensure returned\n${run.output}`);
        assert.ok((stop === 'Ctrl+C' ? ctrlCEndsMake() : [15]).includes(run.ended()), `make ended by the stop, not ${run.ended()}\n${run.output}`);
        assert.deepEqual(noted(clone, 'dpkg-signals'), [], `dpkg never signalled\n${run.output}`);
        assert.equal(readFileSync(join(clone, 'dpkg-status'), 'utf8'), 'nuvari-fake-package installed\n', 'installed whole');
      } finally {
        removeOwnClone(clone);
      }
    });
  }

  for (const { stops, wrap, later = 'Ctrl+C', compat } of [
    { stops: 2, wrap: asRoot },
    { stops: 2, wrap: asRoot, compat: '50' },
    { stops: 3, wrap: asRoot },
    { stops: 3, wrap: throughSudo },
    { stops: 3, wrap: asRoot, later: 'TERM to make\'s shell' },
  ]) {
    test(`a Ctrl+C of \`make deps\` while apt's step lasts${wrap === AS_USER ? ', through sudo' : ''}${compat ? `, with BASH_COMPAT=${compat}` : ''}, and ${stops - 1} ${later} more: make ends ${stops === 2 ? 'only after apt-get has' : 'at once, naming apt\'s step'}`, { timeout: 300_000 }, async () => {
      const { clone, env } = ownClone({ deps: APT_STEP, user: wrap === AS_USER });
      try {
        writeFileSync(join(clone, 'hold-dpkg'), '--configure');
        const run = startOnTerminal(clone, compat ? { ...env, BASH_COMPAT: compat } : env, wrap, 'deps', false);
        await until(run, () => existsSync(join(clone, 'installing')), 'dpkg began');
        const shell = processesWith(1, run.make())[0];
        const again = () => (later === 'Ctrl+C' ? run.typed('\x03') : process.kill(shell, 'SIGTERM'));
        run.typed('\x03');
        await within(run, 30, () => /waiting for the recipe's processes to end, after apt's current step, which dpkg must not be cut off in \(.*\b\d+ \(apt-get\)/.test(run.output), 'make said that it waits for apt\'s step');
        again();
        await within(run, 10, () => /a third stop ends make's wait for it at once/.test(run.output), 'make answered the second stop');
        if (stops === 3) {
          again();
          await endOf(run, 10);
          // make ends by its own stop, the Ctrl+C, whatever stopped its shell later.
          assert.ok(ctrlCEndsMake().includes(run.ended()), `make ended by the stop, not ${run.ended()}\n${run.output}`);
          assert.ok(living(clone, 'apt-get').length > 0, `apt-get ended before make\n${run.output}`);
          assert.match(run.output, /^(?:\^C)?still at work, apt's current step: [^\r\n]*\b\d+ \(apt-get\)[^\r\n]*; once it has ended, `(sudo )?dpkg --configure -a` configures what it left unconfigured\r?$/m);
          assert.doesNotMatch(run.output, /still running, left by the recipe/, 'apt\'s step named as left by the recipe');
        } else {
          await sleep(10_000);
          assert.equal(run.ended(), null, `make ended before apt-get\n${run.output}`);
          rmSync(join(clone, 'hold-dpkg'));
          await endOf(run, 10);
          assert.deepEqual([...living(clone, 'apt-get'), ...living(clone, 'dpkg')], [], `apt-get and dpkg ended before make\n${run.output}`);
          assert.equal(readFileSync(join(clone, 'dpkg-status'), 'utf8'), 'nuvari-fake-package installed\n', 'installed whole');
        }
        assert.deepEqual(noted(clone, 'dpkg-signals'), [], `dpkg never signalled\n${run.output}`);
      } finally {
        removeOwnClone(clone);
      }
    });
  }

  // The process left behind ignores TERM, which make's shell passes on to the whole recipe. make
  // blocks a second TERM while it waits for its recipe's shell: the second goes to that shell.
  const LEFT_BEHIND = 'setsid sh -c \'trap "" TERM && exec sleep 600\' &\necho $! >left-pid\nsleep 600';
  // The recipe's own process, of ACCOUNT's where that is given, named apt-get, ignoring INT and TERM.
  const namedAptGet = (account) => `echo $$ >left-pid\nexec ${account ? `setpriv --reuid=${account} --regid=${account} --clear-groups ` : ''}perl -e '$0 = "apt-get"; $SIG{INT} = $SIG{TERM} = "IGNORE"; sleep 600'`;
  for (const { as, stop, again, deps = LEFT_BEHIND, command = 'sleep', asAnother = false } of [
    { as: 'a Ctrl+C of make whose recipe left a process behind ends make within about a minute, leaving it running, named', stop: 'Ctrl+C' },
    { as: 'a Ctrl+C of make whose recipe runs on as a process named apt-get ends make within about a minute, leaving it running, named', stop: 'Ctrl+C', deps: namedAptGet(), command: 'apt-get' },
    { as: 'a Ctrl+C of root\'s make whose recipe runs on as another account\'s process named apt-get ends make within about a minute, leaving it running, named', stop: 'Ctrl+C', deps: namedAptGet(65534), command: 'apt-get', asAnother: true },
    { as: 'a Ctrl+C of make whose recipe left a process behind, and a second Ctrl+C, end make at once', stop: 'Ctrl+C', again: true },
    { as: 'a kill of make whose recipe left a process behind, and a TERM to make\'s shell, end make at once', stop: 'TERM', again: true },
  ]) {
    test(`${as}`, { timeout: 300_000, skip: asAnother && process.getuid() !== 0 && 'needs root: the recipe becomes another account\'s process' }, async () => {
      const { clone, env } = ownClone({ deps });
      try {
        const run = startOnTerminal(clone, env, [], 'deps');
        // Its number whole: the shell's redirection makes the file before echo writes to it.
        const leftPid = () => (existsSync(join(clone, 'left-pid')) ? readFileSync(join(clone, 'left-pid'), 'utf8') : '');
        await until(run, () => /^\d+\n$/.test(leftPid()), 'the recipe left its process');
        const left = Number(leftPid());
        // The recipe's shell writes its number before it becomes the process named apt-get, which
        // then ignores INT and TERM: the stop comes once it does.
        if (command === 'apt-get') await within(run, 30, () => ignoresIntAndTerm(left), 'the process named apt-get ignored INT and TERM');
        const make = run.make();
        const shell = processesWith(1, make)[0];
        const stopping = () => (stop === 'Ctrl+C' ? run.typed('\x03') : process.kill(make, 'SIGTERM'));
        stopping();
        const stopped = Date.now();
        let [earliest, latest] = [55_000, 75_000];
        if (again) {
          await until(run, () => /waiting for the recipe's processes to end \(a minute at most\)/.test(run.output), 'it said it waits');
          if (stop === 'Ctrl+C') run.typed('\x03');
          else process.kill(shell, 'SIGTERM');
          [earliest, latest] = [0, Date.now() - stopped + 10_000];
        }
        while (run.ended() === null) {
          assert.ok(Date.now() - stopped < latest, `make still runs ${latest / 1000} s after the stop:\n${run.output}`);
          await sleep(100);
        }
        assert.ok(Date.now() - stopped > earliest, `make ended ${(Date.now() - stopped) / 1000} s after the stop, before its minute:\n${run.output}`);
        assert.equal(run.ended(), stop === 'Ctrl+C' ? 2 : 15, run.output);
        assert.ok(existsSync(`/proc/${left}`), 'the process left behind still runs');
        await endOf(run, 10);
        // The terminal echoes the second Ctrl+C as ^C before the line.
        assert.match(run.output, new RegExp(`^(?:\\^C)?still running, left by the recipe: ${left} \\(${command}\\)\\r?$`, 'm'));
      } finally {
        removeOwnClone(clone);
      }
    });
  }
});

// The processes whose environment holds NUVARI_TEST_RUN=MARK.
function processesMarkedBy(mark) {
  return readdirSync('/proc').filter((entry) => /^\d+$/.test(entry) && environmentOf(entry)?.includes(`NUVARI_TEST_RUN=${mark}`)).map(Number);
}

// The entries of process PID's environment, or null where it cannot be read: the process has ended
// or is another's. A zombie's reads as empty or not at all, by the kernel; so does a process's amid
// an exec, before the kernel has set out the new program's environment.
function environmentOf(pid) {
  try {
    return readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0');
  } catch {
    return null;
  }
}
