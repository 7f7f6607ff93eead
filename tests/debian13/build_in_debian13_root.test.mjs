// Debian 13 (trixie) from a machine of another release: a fresh clone of this tree's last commit in a
// clean Debian 13 root, made as the package suite makes its roots (tests/package/debian_root.mjs),
// with make besides, where a new user would begin. There `make deps` installs what the build and the
// tests need from Debian 13's archive, the dev build of the C++ unit tests (the target unit_tests)
// passes them, and `make package` makes the release build's package, which this test leaves with the
// root's os-release in NUVARI_DEBIAN13_OUT; scripts/suites/debian13.sh then installs it into a clean
// Debian 13 root (tests/package/install_in_debian_root.test.mjs).
//
// Beside the other suites (run-suites.sh sets NUVARI_SUITE_BESIDE), make deps and the builds take
// only the CPU time that the others leave free (idle CPU priority, the lowest I/O priority of the
// normal class), as run-suites.sh's background builds do, with half as many compiles at once as
// there are CPUs until the suites run one at a time have ended (run-suites.sh then creates the file
// NUVARI_SEQUENCE_ENDED names): a build still running then is cut off and run again with a compile on
// every CPU, taking up where it was cut off. The unit tests, whose time budgets must hold, wait for
// that end, and run at the normal priority; make package, begun once the dev build has ended, runs
// beside them as beside the other suites, and with every CPU once they have ended. Run on its own,
// every step runs at the normal priority with every CPU, one after another.
//
// The root's tarball, apt's downloads, npm's cache and the compiler cache of the builds in the root
// are kept in the user's cache folder ($XDG_CACHE_HOME or ~/.cache, nuvari/debian-13/): the builds
// there share nothing with the machine's. The machine's trust store and npm settings
// (/etc/ssl/certs/ca-certificates.crt, ~/.npmrc) go into the root, through which the machine reaches
// the npm registry. Every command in the root runs in a mount and a process namespace of its own
// (tests/package/debian_root.mjs's inRootArgs): a step killed ends whole. Needs root
// (chroot, mounts), mmdebstrap and Debian's archive.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { availableParallelism, homedir, tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import {
  ROOT_ENV, debianRoot, ensureRootTarball, inRootArgs, rootCache, rootDownloads, secondsSince, unpackRoot,
} from '../package/debian_root.mjs';

const tree = fileURLToPath(new URL('../../', import.meta.url));
const out = process.env.NUVARI_DEBIAN13_OUT;
const cache = rootCache('trixie');
// The clone, where the root's user would have it.
const CLONE = '/root/nuvari_desktop_v2';
// What the root's commands keep between runs, each a folder of the cache bound to its place in the
// root: apt's downloads (the package suite's Debian 13 root shares them, under their lock), npm's
// cache and the compiler's.
const downloads = rootDownloads(cache);
const BINDS = [
  downloads.bind,
  [join(cache, 'npm'), '/root/.npm'],
  [join(cache, 'ccache'), '/root/.cache/ccache'],
];
// The whole output of each test that failed in the dev build's last ctest run, from ctest's log of
// it (a failed status or a failed pass or fail expression), where each test's block ends with the
// line of its time elapsed.
const FAILED_TESTS_OUTPUT = String.raw`awk '/^[0-9]+\/[0-9]+ Testing: /{block=""} {block=block $0 "\n"} /^Test Failed\.|^Test Fail Reason:/{failed=1} / time elapsed: /{if(failed) printf "%s", block; failed=0}' build/dev/Testing/Temporary/LastTest.log`;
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
// The longest a step in the root may take; its test's time-out is a minute longer, so that the step
// is killed there and fails with its output, instead of running on past a test that node ended.
const STEP_LIMIT_MS = 60 * 60_000;
const STEP_TEST_TIMEOUT_MS = STEP_LIMIT_MS + 60_000;

// Runs `script` once with bash in the clone as root; with holdingDownloads, under the lock of apt's
// downloads; with idle, at idle priority; with halfWidth, with half the compiles at once. Answers
// its status and the end of its output, once the step has ended by itself, or been killed at
// `deadline` (a performance.now()) or where cutWhen() came true (checked each second), with
// `killed` saying which. A kill of the first process ends everything of the step (inRootArgs).
function runInClone(root, script, { holdingDownloads, idle, halfWidth, deadline, cutWhen }) {
  const env = [...ROOT_ENV, 'LANG=C.UTF-8', `NODE_EXTRA_CA_CERTS=${MACHINE_TRUST_STORE}`, ...(halfWidth ? [HALF_WIDTH] : [])];
  const unshare = ['unshare', ...inRootArgs(root, ['bash', '-c', `cd ${CLONE} && ${script}`], { binds: BINDS, env })];
  const [program, ...args] = [
    ...(holdingDownloads ? downloads.holding : []),
    ...(idle ? [...IDLE, 'ionice', '-c', '2', '-n', '7'] : []),
    ...unshare,
  ];
  return new Promise((resolve) => {
    const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    let tail = '';
    let killed;
    for (const output of [child.stdout, child.stderr]) {
      output.setEncoding('utf8').on('data', (text) => {
        tail = (tail + text).slice(-8000);
      });
    }
    // A step that has ended by itself, its output not yet closed, keeps its own end.
    const kill = (why) => {
      if (child.exitCode !== null || child.signalCode !== null) return;
      killed ??= why;
      child.kill('SIGKILL');
    };
    const limit = setTimeout(() => kill('limit'), Math.max(0, deadline - performance.now()));
    const watch = cutWhen && setInterval(() => cutWhen() && kill('cut'), 1000);
    const end = (status) => {
      clearTimeout(limit);
      clearInterval(watch);
      resolve({ status, killed, tail });
    };
    child.once('error', (error) => end(error.message));
    child.once('close', (code, signal) => end(code ?? signal));
  });
}

// Runs `script` as a step (runInClone), at idle priority where `idle` and the step runs beside the
// other suites or what `sharesWith` says still runs. A step started while `sharesWith()` is true
// runs with half the compiles at once, is cut off once it is false, and runs again with a compile on
// every CPU. Says how the step ended and how long it took.
async function inClone(root, script, { holdingDownloads = false, idle = false, sharesWith } = {}) {
  const started = performance.now();
  const halfWidth = (sharesWith ?? othersRunning)();
  const run = { holdingDownloads, idle: idle && beside, halfWidth, deadline: started + STEP_LIMIT_MS };
  let { status, killed, tail } = await runInClone(root, script, { ...run, cutWhen: sharesWith && halfWidth && (() => !sharesWith()) });
  if (killed === 'cut') {
    console.log(`# ${script}: what it ran beside ended after ${secondsSince(started)}: run again with a compile on every CPU`);
    ({ status, killed, tail } = await runInClone(root, script, { ...run, halfWidth: false }));
  }
  const ended = killed === 'limit' ? `killed after ${STEP_LIMIT_MS / 60_000} min` : undefined;
  console.log(`# ${script}: ${status === 0 ? 'passed' : ended ?? 'failed'} in ${secondsSince(started)}`);
  return { status: ended ?? status, tail };
}

describe('a fresh clone in a clean Debian 13 root', { skip: process.getuid() !== 0 && 'needs root: builds in a chroot' }, () => {
  let scratch;
  let root;
  // make package's step, once begun (makePackage below).
  let packaging;
  // A step whose earlier step failed names that one instead of running.
  const failed = new Set();
  const step = async (name, script, { needs = [], ...options } = {}) => {
    const before = needs.find((earlier) => failed.has(earlier));
    if (before) failed.add(name);
    assert.equal(before, undefined, `${before} failed before`);
    const { status, tail } = await inClone(root, script, options);
    if (status !== 0) failed.add(name);
    assert.equal(status, 0, `${name} failed:\n${tail}`);
  };

  before(async () => {
    assert.ok(out && existsSync(out), 'NUVARI_DEBIAN13_OUT names a folder for the package');
    let started = performance.now();
    const { tarball, made } = await ensureRootTarball(debianRoot('trixie', ['make']), cache);
    console.log(`# Debian 13 root: ${made ? `made by mmdebstrap in ${secondsSince(started)}` : 'from the cache'} (${tarball})`);
    for (const [folder] of BINDS) mkdirSync(folder, { recursive: true });
    mkdirSync(join(downloads.folder, 'partial'), { recursive: true });
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-debian13-'));
    root = join(scratch, 'root');
    started = performance.now();
    unpackRoot(tarball, root);
    console.log(`# unpacked in ${secondsSince(started)}`);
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

  test('make deps installs what the build and the tests need from Debian 13\'s archive', { timeout: STEP_TEST_TIMEOUT_MS }, async () => {
    await step('make deps', 'make deps', { holdingDownloads: true, idle: true });
  });

  // make package, begun once the dev build has ended, or by its own test where that one did not run.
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
  test('the dev build of the C++ unit tests', { timeout: STEP_TEST_TIMEOUT_MS }, async () => {
    try {
      // Without debug information, as the Clang check compiles: nobody debugs this build, and writing
      // it takes the compiles much of their time.
      await step('the dev build', 'cmake --preset dev -DNUVARI_DEBUG_INFO=OFF >/dev/null'
        + ' && cmake --build --preset dev --target unit_tests', { needs: ['make deps'], idle: true, sharesWith: othersRunning });
    } finally {
      makePackage();
    }
  });

  // Run on its own, make package's step comes first.
  test('the C++ unit tests pass', { timeout: 2 * STEP_LIMIT_MS + 60_000 }, async () => {
    unitTestsBegun = true;
    try {
      if (!beside) await packaging?.catch(() => {});
      if (othersRunning()) {
        console.log('# the unit tests wait for the other suites to end');
        while (othersRunning()) await sleep(1000);
      }
      // The output of the tests that failed comes last, where the failure's message shows it: taken
      // from this run's log, since a run again may pass and show nothing of the failure.
      await step('the unit tests', `ctest --preset dev -L unit -j "$(nproc)" || { ${FAILED_TESTS_OUTPUT}; exit 1; }`,
        { needs: ['the dev build'] });
    } finally {
      unitTestsEnded = true;
    }
  });

  test('make package makes the package of the release build', { timeout: STEP_TEST_TIMEOUT_MS }, async () => {
    if (!unitTestsBegun) unitTestsEnded = true;
    await makePackage();
    const [deb] = readdirSync(join(root, CLONE, 'build/package')).filter((name) => name.endsWith('.deb'));
    assert.ok(deb, 'make package left a .deb in build/package');
    copyFileSync(join(root, CLONE, 'build/package', deb), join(out, deb));
    copyFileSync(join(root, 'etc/os-release'), join(out, 'os-release'));
  });
});
