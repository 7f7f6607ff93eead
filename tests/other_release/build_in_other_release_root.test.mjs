// The other release from either release: a fresh clone of this tree's last commit in a clean root of
// the Debian release that the machine is not (Debian 13, trixie, from Debian 12; Debian 12,
// bookworm, from Debian 13; the machine's os-release says which), from the tarball that the package
// is installed from later (tests/package/debian_root.mjs), make in it, where a new user would begin. There
// `make deps` installs what the build and the tests need from that release's archive, the Clang
// build of the C++ unit tests (the clang preset's target unit_tests) passes them, and `make package`
// makes the release build's package with the release's GCC, whose Depends must name the package of
// every library it links, as the machine's
// own (tests/package/depends_check.mjs); this test leaves it with the root's os-release in
// NUVARI_OTHER_RELEASE_OUT, and scripts/suites/other_release.sh then installs it into a clean root
// of the same release (tests/package/install_in_debian_root.test.mjs).
//
// Beside the other suites (run-suites.sh sets NUVARI_SUITE_BESIDE), make deps and the builds take
// only the CPU time that the others leave free (idle CPU priority, the lowest I/O priority of the
// normal class), as run-suites.sh's background builds do, with half as many compiles at once as
// there are CPUs until the suites run one at a time have ended (run-suites.sh then creates the file
// NUVARI_SEQUENCE_ENDED names): a build still running then is cut off and run again with a compile on
// every CPU, taking up where it was cut off (step.mjs), its hour's limit counted from then. make deps
// is never cut off, since apt must not be cut off and run again: its hour's limit is counted from
// that end, or from its start where it begins after it. The unit
// tests, whose time budgets must hold, wait for that end, and run at the normal priority; make
// package, begun once the Clang build has ended, runs beside them as beside the other suites, and with
// every CPU once they have ended. Run on its own, every step runs at the normal priority with every
// CPU, one after another.
//
// The root's tarball, apt's downloads, npm's cache and the compiler cache of the builds in the root
// are kept in the user's cache folder ($XDG_CACHE_HOME or ~/.cache, nuvari/debian-12/ or debian-13/):
// the builds there share nothing with the machine's; apt's autoclean removes the downloads that the
// release's lists no longer name. The root and its builds lie in the temporary folder on disk
// (NUVARI_DISK_TMPDIR, else /var/tmp), which must have the room for them, never in a /tmp that may
// be a tmpfs. The machine's trust store, npm settings (/etc/ssl/certs/ca-certificates.crt, ~/.npmrc)
// and proxy (its variables, apt's Acquire::*::Proxy) go into the root, through which the machine
// reaches Debian's archive and the npm registry. Every command in the root runs in a mount and a
// process namespace of its own (tests/package/debian_root.mjs's inRootArgs): a step killed ends
// whole. Needs root (chroot, mounts), mmdebstrap and Debian's archive.
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, homedir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import {
  DEBIAN_RELEASES, inRootArgs, machineProxy, otherRelease, proxyHint, releaseOf, rootCache, rootDownloads, rootEnv, scratchOnDisk,
  secondsSince, unpackCleanRoot,
} from '../package/debian_root.mjs';
import { dependsFaults, dependsNames, elfFiles } from '../package/depends_check.mjs';
import { runStep } from './step.mjs';

const tree = fileURLToPath(new URL('../../', import.meta.url));
const out = process.env.NUVARI_OTHER_RELEASE_OUT;
// The clone, where the root's user would have it.
const CLONE = '/root/nuvari_desktop_v2';
// The package made there, unpacked in the root for the check of its Depends.
const UNPACKED = '/tmp/nuvari-package';
// The room that the root takes with what make deps installs, the clone and its two builds, and
// some to spare.
const ROOT_ROOM = 6e9;
// The whole output of each test that failed in the Clang build's last ctest run, from ctest's log of
// it (a failed status or a failed pass or fail expression), where each test's block ends with the
// line of its time elapsed.
const FAILED_TESTS_OUTPUT = String.raw`awk '/^[0-9]+\/[0-9]+ Testing: /{block=""} {block=block $0 "\n"} /^Test Failed\.|^Test Fail Reason:/{failed=1} / time elapsed: /{if(failed) printf "%s", block; failed=0}' build/clang/Testing/Temporary/LastTest.log`;
// The machine's trust store in the root, which Node.js (npm) is told to trust.
const MACHINE_TRUST_STORE = '/etc/ssl/machine-ca-certificates.crt';
// Idle CPU priority where the kernel gives it, else the lowest nice value, beside the other suites
// alone; and while the suites run one at a time (and the root's unit tests, for make package), half
// as many compiles at once as there are CPUs (compiles on every CPU slowed the other suites even at
// idle priority: scripts/lib/builds.sh).
const beside = Boolean(process.env.NUVARI_SUITE_BESIDE);
const SEQUENCE_ENDED = process.env.NUVARI_SEQUENCE_ENDED;
// Without a file that says when they end, nothing waits for that end.
const othersRunning = () => beside && Boolean(SEQUENCE_ENDED) && !existsSync(SEQUENCE_ENDED);
// Whether the root's unit tests' test has begun, and whether it has ended, or will not run (a name
// pattern left it out). Beside the other suites, make package runs beside them too, as the background
// builds run beside the suites: at idle priority and half width, so that their time budgets hold.
// Run on its own, it runs before them.
let unitTestsBegun = false;
let unitTestsEnded = false;
const testsRunning = () => othersRunning() || (beside && !unitTestsEnded);
const HALF_WIDTH = `CMAKE_BUILD_PARALLEL_LEVEL=${Math.max(1, Math.floor(availableParallelism() / 2))}`;
const IDLE = spawnSync('chrt', ['--idle', '0', 'true']).status === 0 ? ['chrt', '--idle', '0'] : ['nice', '-n', '19'];
// The longest a step in the root may take at full width. No test of a step has a time-out of its
// own, which would count the time the step was held back: the step's limit ends it, and it fails
// with the step's output.
const STEP_LIMIT_MS = 60 * 60_000;

describe('a fresh clone in a clean root of the other Debian release', { skip: process.getuid() !== 0 && 'needs root: builds in a chroot' }, () => {
  let scratch;
  let root;
  let release;
  let proxy;
  // What the root's commands keep between runs, each a folder of the cache bound to its place in the
  // root: apt's downloads (the package suite's root of the same release shares them, under their
  // lock), npm's cache and the compiler's.
  let downloads;
  let binds;
  // make package's step, once begun (makePackage below).
  let packaging;
  // A step whose earlier step failed names that one instead of running.
  const failed = new Set();

  // The command that runs `script` with bash in the clone as root, with the tools' Node.js that make
  // deps put there first on the PATH, as make gives every step of its own (Debian 12's Node.js cannot
  // build the page): with holdingDownloads, under the lock of apt's downloads; with idle, at idle
  // priority; at half width, with half the compiles at once. A kill of its first process ends
  // everything of the step (inRootArgs).
  const inClone = (script, { holdingDownloads, idle }) => (halfWidth) => {
    const env = [...rootEnv(), 'LANG=C.UTF-8', `NODE_EXTRA_CA_CERTS=${MACHINE_TRUST_STORE}`, ...(halfWidth ? [HALF_WIDTH] : [])];
    return [
      ...(holdingDownloads ? downloads.holding : []),
      ...(idle ? [...IDLE, 'ionice', '-c', '2', '-n', '7'] : []),
      'unshare', ...inRootArgs(root, ['bash', '-c', `cd ${CLONE} && . scripts/lib/node_binaries.sh && use_tools_node && ${script}`], { binds, env }),
    ];
  };
  // Runs `script` as a step (runStep), at idle priority where `idle` and the step runs beside the
  // other suites, cut off and widened where `sharesWith` says what it runs beside has ended, its
  // limit counted from where `heldWhile` says what holds it back has ended; with `hint`, its failure
  // says it. Says how the step ended and how long it took.
  const step = async (name, script, { needs = [], holdingDownloads = false, idle = false, sharesWith, heldWhile, hint = '' } = {}) => {
    const before = needs.find((earlier) => failed.has(earlier));
    if (before) failed.add(name);
    assert.equal(before, undefined, `${before} failed before`);
    const started = performance.now();
    const { status, tail, cut } = await runStep(inClone(script, { holdingDownloads, idle: idle && beside }), { limitMs: STEP_LIMIT_MS, sharesWith, heldWhile });
    if (cut) console.log(`# ${name}: what it ran beside ended: run again with a compile on every CPU`);
    console.log(`# ${name}: ${status === 0 ? 'passed' : typeof status === 'string' ? status : 'failed'} in ${secondsSince(started)}`);
    if (status !== 0) failed.add(name);
    assert.equal(status, 0, `${name} failed${hint}:\n${tail}`);
  };

  before(async () => {
    assert.ok(out && existsSync(out), 'NUVARI_OTHER_RELEASE_OUT names a folder for the package');
    release = otherRelease(releaseOf());
    const cache = rootCache(release);
    downloads = rootDownloads(cache);
    binds = [downloads.bind, [join(cache, 'npm'), '/root/.npm'], [join(cache, 'ccache'), '/root/.cache/ccache']];
    proxy = machineProxy();
    const named = `Debian ${DEBIAN_RELEASES[release].version}`;
    console.log(`# the other release: ${named} (${release})`);
    for (const [folder] of binds) mkdirSync(folder, { recursive: true });
    mkdirSync(join(downloads.folder, 'partial'), { recursive: true });
    scratch = scratchOnDisk('nuvari-other-release-', ROOT_ROOM, `the ${named} root with its builds`);
    root = join(scratch, 'root');
    await unpackCleanRoot(release, cache, root, proxy);
    // The root's own ca-certificates package, which make deps installs, writes its bundle anew
    // without the machine's authorities: the machine's bundle lies beside it, for Node.js alone.
    mkdirSync(join(root, dirname(MACHINE_TRUST_STORE)), { recursive: true });
    copyFileSync('/etc/ssl/certs/ca-certificates.crt', join(root, MACHINE_TRUST_STORE));
    const npmrc = join(process.env.HOME || homedir(), '.npmrc');
    if (existsSync(npmrc)) copyFileSync(npmrc, join(root, 'root/.npmrc'));
    // The tree may be another account's (`sudo make test` in the user's clone), whose repository
    // git refuses to read for root unless told it is safe: a global configuration of the clone's own
    // says so of this tree's alone, from the very path named, as git compares the two as written.
    const gitDir = execFileSync('git', ['-c', 'safe.directory=*', '-C', tree, 'rev-parse', '--absolute-git-dir'], { encoding: 'utf8' }).trim();
    const gitConfig = join(scratch, 'gitconfig');
    writeFileSync(gitConfig, `[safe]\n\tdirectory = ${gitDir}\n`);
    execFileSync('git', ['clone', '--quiet', '--no-hardlinks', gitDir, join(root, CLONE)], { env: { ...process.env, GIT_CONFIG_GLOBAL: gitConfig } });
  });
  // A make package still running ends before its root is removed.
  after(async () => {
    await packaging?.catch(() => {});
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('make deps installs what the build and the tests need from the release\'s archive', async () => {
    // What the release's lists no longer name (an earlier point release's, a security update's
    // predecessor) then leaves apt's downloads. Held back beside the other suites, never cut off.
    await step('make deps', 'make deps && apt-get autoclean -q',
      { holdingDownloads: true, idle: true, heldWhile: othersRunning, hint: `; ${proxyHint(proxy)}` });
  });

  // make package, begun once the Clang build has ended, or by its own test where that one did not run.
  // Its make deps finds everything installed: nothing is downloaded, and apt never runs, so that a
  // cut meets the build alone.
  const makePackage = () => {
    if (!packaging) {
      packaging = step('make package', 'make package', { needs: ['make deps'], idle: true, sharesWith: testsRunning });
      // Its own test reports how it ended.
      packaging.catch(() => {});
    }
    return packaging;
  };
  // With the release's Clang, whose compiles take some two thirds of GCC's CPU time at -O0: the
  // release's GCC compiles the same library code in make package, so the two builds prove both of its
  // compilers. The clang preset has no debug information, which nobody here reads.
  test('the Clang build of the C++ unit tests', async () => {
    try {
      await step('the Clang build', 'cmake --preset clang >/dev/null'
        + ' && cmake --build --preset clang --target unit_tests', { needs: ['make deps'], idle: true, sharesWith: othersRunning });
    } finally {
      makePackage();
    }
  });

  // Run on its own, make package's step comes first.
  test('the C++ unit tests pass', async () => {
    unitTestsBegun = true;
    try {
      if (!beside) await packaging?.catch(() => {});
      if (othersRunning()) {
        console.log('# the unit tests wait for the other suites to end');
        while (othersRunning()) await sleep(1000);
      }
      // The output of the tests that failed comes last, where the failure's message shows it: taken
      // from this run's log, since a run again may pass and show nothing of the failure.
      await step('the unit tests', `ctest --preset clang -L unit -j "$(nproc)" || { ${FAILED_TESTS_OUTPUT}; exit 1; }`,
        { needs: ['the Clang build'] });
    } finally {
      unitTestsEnded = true;
    }
  });

  test('make package makes the package of the release build', async () => {
    if (!unitTestsBegun) unitTestsEnded = true;
    await makePackage();
    const [deb] = readdirSync(join(root, CLONE, 'build/package')).filter((name) => name.endsWith('.deb'));
    assert.ok(deb, 'make package left a .deb in build/package');
    copyFileSync(join(root, CLONE, 'build/package', deb), join(out, deb));
    copyFileSync(join(root, 'etc/os-release'), join(out, 'os-release'));
  });

  // The check of the machine's own package (tests/package/debian_package.test.mjs), run in the root,
  // where the package's libraries and dpkg's knowledge of them are the release's.
  test('the package depends on the package of every library that the executable, the modules and the helper link', () => {
    const debs = readdirSync(out).filter((name) => name.endsWith('.deb'));
    assert.equal(debs.length, 1, 'make package left a package to check');
    const inRoot = (program, args) => execFileSync('unshare', inRootArgs(root, [program, ...args], { env: rootEnv() }),
      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    copyFileSync(join(out, debs[0]), join(root, 'tmp', debs[0]));
    inRoot('dpkg-deb', ['-x', `/tmp/${debs[0]}`, UNPACKED]);
    const elves = elfFiles(join(root, UNPACKED));
    assert.ok(elves.includes('/opt/nuvari/bin/nuvari_desktop_v2'), `the executable among the package's ELF objects: ${elves.join(', ')}`);
    const depends = dependsNames(inRoot('dpkg-deb', ['--field', `/tmp/${debs[0]}`, 'Depends']));
    assert.deepEqual(dependsFaults(UNPACKED, elves, depends, inRoot), []);
  });
});
