// make's shell (scripts/make-shell.sh): a kill of make ends all of its recipe before make ends; a
// stopped make waits past a minute for apt's current step alone, known by what it is and not by a
// process's name, a second Ctrl+C ends its wait at once but for that step, and a third for that step
// too; without /proc, with another process namespace's, or without enough descriptors, make's shell
// says so; apt.sh tells make's shells that apt is at work through their own pipes alone. Each clone
// holds the real Makefile, make's shell and apt.sh; its dependency step and CMake are stand-ins.
import { spawn, spawnSync } from 'node:child_process';
import { once } from 'node:events';
import { chmodSync, copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { constants, tmpdir } from 'node:os';
import { setTimeout as sleep } from 'node:timers/promises';
import { join } from 'node:path';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';
import { installFakeApt } from './fake_apt.mjs';
import { environmentOf, processStat, processesMarkedBy, runs } from './processes.mjs';

const repo = fileURLToPath(new URL('../..', import.meta.url));
// The test's environment without what make or its shell set: each run sets its own.
const { MAKEFLAGS, MAKELEVEL, NUVARI_APT_WAITERS, NUVARI_MAKE_SHELL, ...cleanEnv } = process.env;

// The processes whose field FIELD of /proc/PID/stat after the command's name (1: the parent, 2: the
// process group) is VALUE, from the kernel's process table.
function processesWith(field, value) {
  return readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).map(Number).filter((pid) => Number(processStat(pid)?.fields[field]) === value);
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

// A clone of one's own: the real Makefile, make's shell and apt.sh, the
// stand-ins of apt-get, dpkg and sudo (fake_apt.mjs) first on the PATH, and apt's and dpkg's folders
// in the clone, never the machine's (apt.sh asks apt-config where they are); `make deps` and the
// build's CMake run the shell lines DEPS and CMAKE. With USER, it is that account's, which runs make
// through the sudo stand-in. The environment of make's run, whose every process NUVARI_TEST_RUN
// marks.
const AS_USER = ['setpriv', '--reuid=65534', '--regid=65534', '--clear-groups'];
function ownClone({ deps = 'true', cmake = 'true', user = false }) {
  const clone = mkdtempSync(join(tmpdir(), 'nuvari-own-clone-'));
  mkdirSync(join(clone, 'scripts/lib'), { recursive: true });
  for (const file of ['Makefile', 'scripts/make-shell.sh', 'scripts/lib/apt.sh', 'scripts/lib/node_binaries.sh']) copyFileSync(join(repo, file), join(clone, file));
  writeFileSync(join(clone, 'apt.conf'), `Dir::State::status "${clone}/dpkg/status";\nDir::State::lists "${clone}/lists/";\n`);
  writeFileSync(join(clone, 'scripts/install-deps.sh'), `${deps}\n`);
  installFakeApt(join(clone, 'bin'));
  writeFileSync(join(clone, 'bin/cmake'), `#!/bin/bash\n${cmake}\n`);
  chmodSync(join(clone, 'bin/cmake'), 0o755);
  // A temporary folder that the user may write: the run's own lets other accounts only pass.
  mkdirSync(join(clone, 'tmp'));
  if (user) spawnSync('chown', ['-R', '65534:65534', clone]);
  return {
    clone,
    env: { ...cleanEnv, PATH: `${join(clone, 'bin')}:${process.env.PATH}`, TMPDIR: join(clone, 'tmp'), NUVARI_TEST_RUN: clone, FAKE_APT: clone, XDG_CACHE_HOME: join(clone, 'cache'), NUVARI_APT_LOCK_SECONDS: '60', APT_CONFIG: join(clone, 'apt.conf'), DPKG_ADMINDIR: join(clone, 'dpkg') },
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
      copyFileSync(join(repo, 'scripts/make-shell.sh'), join(clone, 'scripts/make-shell.sh'));
      const [program, ...args] = [...wrap, 'bash', 'scripts/make-shell.sh', '-c', 'touch ran'];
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

// The top shell marks its recipe's environment with its process, start time and folder; a shell in
// the same folder that finds that mark from a living process is nested and leaves the mark as it is.
// A mark of another folder (a test's clone, made inside a recipe), of a process that has ended, or of
// a living process with another start time (its number given out again) makes a top shell, which
// marks its own recipe. The mark's folder may hold colons and spaces.
test('make\'s shell is the top one unless the mark is of its own folder and a living process', () => {
  const clone = mkdtempSync(join(tmpdir(), 'nuvari-shell-mark: a b-'));
  try {
    mkdirSync(join(clone, 'scripts'));
    copyFileSync(join(repo, 'scripts/make-shell.sh'), join(clone, 'scripts/make-shell.sh'));
    const stat = readFileSync('/proc/self/stat', 'utf8');
    const started = stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19];
    for (const { as, mark, nested } of [
      { as: 'of this folder and this living process', mark: `${process.pid}:${started}:${clone}`, nested: true },
      { as: 'of another folder', mark: `${process.pid}:${started}:${tmpdir()}`, nested: false },
      { as: 'of a process with another start time', mark: `${process.pid}:${Number(started) + 1}:${clone}`, nested: false },
      { as: 'of a process that has ended', mark: `999999999:${started}:${clone}`, nested: false },
      { as: 'of another form', mark: `x:${clone}`, nested: false },
    ]) {
      const run = spawnSync('bash', ['scripts/make-shell.sh', '-c', 'echo "$NUVARI_MAKE_SHELL"'], { cwd: clone, encoding: 'utf8', env: { ...cleanEnv, NUVARI_MAKE_SHELL: mark }, stdio: ['ignore', 'pipe', 'pipe'] });
      assert.equal(run.status, 0, run.stderr);
      if (nested) assert.equal(run.stdout, `${mark}\n`, as);
      else assert.match(run.stdout, new RegExp(`^\\d+:\\d+:${clone.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}\n$`), as);
      if (!nested) assert.notEqual(run.stdout, `${mark}\n`, as);
    }
  } finally {
    rmSync(clone, { recursive: true, force: true });
  }
});

// Nor the pipe of a process above it that is not wholly of its account, as the process above root's
// shell may be another account's (`su` without `-`, `sudo -E`): that account could swap what the
// descriptor is between apt.sh's look and its open; nor a named pipe, a fifo, which a process may name
// by a descriptor opened only for its path, whatever its mode. Here root's shell runs below a perl
// whose real user id is 65534's, which names its pipe, below a perl wholly root's, whose pipe it
// holds, and below a perl wholly root's that names a fifo of root's alone.
test('apt.sh holds no pipe of a process above it that is another account\'s, nor a fifo', { skip: process.getuid() !== 0 && 'needs root: a process above root\'s shell of another account\'s' }, () => {
  const { clone, env } = ownClone({});
  try {
    const script = `
      use strict;
      my ($account, $fifo) = @ARGV;
      my ($reader, $writer);
      if ($fifo) { system('mkfifo', '-m', '0600', $fifo) == 0 or die; open($reader, '+<', $fifo) or die $!; }
      else { pipe($reader, $writer) or die $!; }
      open(my $stat, '<', '/proc/self/stat') or die $!;
      my @fields = split(' ', (split(/\\) /, <$stat>))[1]);
      $< = $account;
      $ENV{NUVARI_APT_WAITERS} = "$$:$fields[19]:" . fileno($reader);
      $^F = 100;
      my $child = fork() // die $!;
      if (!$child) { $< = 0; exec('bash', '-c', '. scripts/lib/apt.sh && apt_hold_waiters && echo "held \${#apt_at_work_fds[@]}"') or die $!; }
      waitpid($child, 0);
      exit($? >> 8);`;
    for (const [account, fifo, held] of [[65534, '', 0], [0, '', 1], [0, join(clone, 'fifo'), 0]]) {
      const run = spawnSync('perl', ['-e', script, String(account), fifo], { cwd: clone, encoding: 'utf8', env, stdio: ['ignore', 'pipe', 'pipe'] });
      assert.equal(run.status, 0, run.stderr);
      assert.equal(run.stdout, `held ${held}\n`, `a perl above whose real user id is ${account}'s${fifo ? ', naming a fifo' : ''}`);
    }
  } finally {
    removeOwnClone(clone);
  }
});

// The processes of the run in CLONE whose command is NAME that still run.
function living(clone, name) {
  return processesMarkedBy(clone).filter((pid) => processStat(pid)?.name === name && runs(pid));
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

// Whether the process PID ignores INT, TERM and HUP (its SigIgn mask in /proc/PID/status).
function ignoresStops(pid) {
  let mask;
  try {
    mask = readFileSync(`/proc/${pid}/status`, 'utf8').match(/^SigIgn:\s*([0-9a-f]+)$/m);
  } catch {
    return false;
  }
  const wanted = ['SIGINT', 'SIGTERM', 'SIGHUP'].reduce((bits, name) => bits | (1n << BigInt(constants.signals[name] - 1)), 0n);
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
  // The recipe's own process, of ACCOUNT's where that is given, named apt-get, ignoring INT and TERM,
  // and HUP: it stays in the terminal's foreground group, which the kernel hangs up once make's
  // parent, the session's leader, has ended, and that end is not make's doing. Named through
  // /proc/self/comm: perl's `$0 = …` would write over its environment, the run's mark with it. It
  // ends within a second of the test's runner (kill 0 answers EPERM for another account's), so that
  // a run killed before its row cleans up leaves it behind no longer.
  const namedAptGet = (account) => `echo $$ >left-pid\nexec ${account ? `setpriv --reuid=${account} --regid=${account} --clear-groups ` : ''}perl -e 'open(my $comm, ">", "/proc/self/comm") or die "$!"; print $comm "apt-get"; close($comm) or die "$!"; $SIG{INT} = $SIG{TERM} = $SIG{HUP} = "IGNORE"; for (1 .. 600) { last unless kill(0, ${process.pid}) || $!{EPERM}; sleep 1 }'`;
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
        // then ignores INT, TERM and HUP: the stop comes once it does.
        if (command === 'apt-get') await within(run, 30, () => ignoresStops(left), 'the process named apt-get ignored INT, TERM and HUP');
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
        assert.ok(runs(left), 'the process left behind still runs');
        await endOf(run, 10);
        // The terminal echoes the second Ctrl+C as ^C before the line.
        assert.match(run.output, new RegExp(`^(?:\\^C)?still running, left by the recipe: ${left} \\(${command}\\)\\r?$`, 'm'));
      } finally {
        removeOwnClone(clone);
      }
    });
  }
});
