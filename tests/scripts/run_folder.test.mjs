// The run's temporary folders (scripts/lib/run_folder.sh), as run-suites.sh enters them, around a
// stand-in suite that writes a test's folder into TMPDIR and into NUVARI_DISK_TMPDIR and then waits:
// whichever way the run ends, no folder of it is left in either, at the latest once the next run has
// started, and no run removes a folder that another run, or a process of one, still holds.
import { spawn, spawnSync } from 'node:child_process';
import { chmodSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, utimesSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { setTimeout as sleep } from 'node:timers/promises';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = fileURLToPath(new URL('../..', import.meta.url));

// The runner: enters the run folders, then runs the stand-in suite in the foreground. The stand-in
// makes a test's folder in TMPDIR and in NUVARI_DISK_TMPDIR, says where in the file named by its
// argument, and waits there until it is signalled (or ends at once with `quick`).
const RUNNER = `
. "$1/scripts/lib/run_folder.sh"
enter_run_folder || exit 1
bash -c 'mkdir "$TMPDIR/nuvari-test-standin" "$NUVARI_DISK_TMPDIR/nuvari-test-standin" &&
  echo "$TMPDIR $NUVARI_DISK_TMPDIR" >"$1.partial" && mv "$1.partial" "$1" || exit 1
[ "$2" = quick ] || exec sleep 600' stand-in "$2" "$3"
`;

describe('the run\'s temporary folder', () => {
  let scratch;
  let base;
  let diskBase;
  let count = 0;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-run-folder-test-'));
    chmodSync(scratch, 0o711);  // the other account reaches the bases below it
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  // Fresh temporary folders for the runs of one case, as /tmp and /var/tmp are: everyone may write,
  // sticky.
  const freshBase = () => {
    count += 1;
    [base, diskBase] = [join(scratch, `base-${count}`), join(scratch, `disk-${count}`)];
    for (const folder of [base, diskBase]) {
      mkdirSync(folder);
      chmodSync(folder, 0o1777);
    }
  };
  const runFolders = (folder = base) => readdirSync(folder).filter((name) => name.startsWith('nuvari-run.')).sort();
  // The run folders left in both, by their paths.
  const leftFolders = () => [base, diskBase].flatMap((folder) => runFolders(folder).map((name) => join(folder, name)));
  // Spawns a run in a process group of its own, with the end signals' default actions whatever
  // this test runner ignores (a suite started with `&` ignores SIGINT); `folder` answers the run
  // folder once the stand-in is in it, `ended` the run's exit code or signal.
  const startRun = (mode = 'wait') => {
    const told = join(scratch, `told-${++count}`);
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const child = spawn('env', ['--default-signal=INT,TERM,HUP', 'bash', '-c', RUNNER, 'runner', repo, told, mode],
      { env: { ...env, TMPDIR: base, NUVARI_DISK_TMPDIR: diskBase }, detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (data) => { stderr += data; });
    const ended = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal, stderr })));
    // A signal that reaches the stand-in before it executes `sleep` is lost in bash's own handling.
    const ready = () => existsSync(told) && (mode === 'quick' || spawnSync('pgrep', ['-g', String(child.pid), '-x', 'sleep']).status === 0);
    // The run's two folders: in TMPDIR, and on disk.
    const folders = async () => {
      for (let tries = 0; !ready(); tries++) {
        assert.ok(tries < 1000, `the stand-in never started: ${stderr}`);
        await sleep(10);
      }
      return readFileSync(told, 'utf8').trim().split(' ');
    };
    return { pid: child.pid, folders, ended };
  };
  const aRun = async () => {
    const run = startRun('quick');
    const folders = await run.folders();
    return { folders, ...(await run.ended) };
  };

  test('a run that ends by itself takes its folders, of its own and only passable to others, with it', async () => {
    freshBase();
    const run = startRun();
    const folders = await run.folders();
    assert.equal(folders.length, 2);
    for (const [folder, at] of [[folders[0], base], [folders[1], diskBase]]) {
      assert.match(folder, new RegExp(`^${at}/nuvari-run\\.[A-Za-z0-9]{6}$`));
      assert.equal(statSync(folder).mode & 0o7777, 0o711);
      assert.ok(existsSync(join(folder, 'nuvari-test-standin')));
    }
    const ended = await aRun();
    assert.equal(ended.code, 0, ended.stderr);
    assert.deepEqual(leftFolders(), folders, 'the first run still waits and keeps its folders');
    process.kill(-run.pid, 'SIGTERM');
    await run.ended;
    assert.deepEqual(leftFolders(), []);
  });

  // A Ctrl+C at the terminal, a closed terminal, a service manager's stop: the signal reaches the
  // run's whole process group.
  for (const [signal, code] of [['SIGINT', 130], ['SIGTERM', 143], ['SIGHUP', 129]]) {
    test(`a run whose process group gets ${signal} half-way removes its folders`, async () => {
      freshBase();
      const run = startRun();
      await run.folders();
      process.kill(-run.pid, signal);
      const ended = await run.ended;
      assert.equal(ended.code, code, ended.stderr);
      assert.deepEqual(leftFolders(), []);
    });
  }

  // A run that cannot make its folder on disk (no such folder, none it may write) fails, and leaves
  // nothing in the temporary folder either.
  test('a run that cannot make its folder on disk fails and leaves no folder behind', () => {
    freshBase();
    const { NODE_TEST_CONTEXT, ...env } = process.env;
    const run = spawnSync('bash', ['-c', '. scripts/lib/run_folder.sh && enter_run_folder'], { cwd: repo, encoding: 'utf8', env: { ...env, TMPDIR: base, NUVARI_DISK_TMPDIR: join(diskBase, 'missing') } });
    assert.notEqual(run.status, 0, run.stderr);
    assert.deepEqual(leftFolders(), []);
  });

  test('a run killed with its process group is cleared by the next run', async () => {
    freshBase();
    const run = startRun();
    const folders = await run.folders();
    process.kill(-run.pid, 'SIGKILL');
    assert.equal((await run.ended).signal, 'SIGKILL');
    assert.deepEqual(leftFolders(), folders, 'nothing of a killed run ran');
    const next = await aRun();
    assert.equal(next.code, 0, next.stderr);
    assert.deepEqual(leftFolders(), []);
  });

  test('a killed run whose stand-in still runs keeps its folders until that ends too', async () => {
    freshBase();
    const run = startRun();
    const folders = await run.folders();
    process.kill(run.pid, 'SIGKILL');
    await run.ended;
    const kept = await aRun();
    assert.equal(kept.code, 0, kept.stderr);
    for (const folder of folders) assert.ok(existsSync(join(folder, 'nuvari-test-standin')), `${folder} of a run whose stand-in runs is kept`);
    process.kill(-run.pid, 'SIGKILL');
    // The stand-in, the group's last process, has ended once the group holds none but the ended ones
    // that are not reaped yet.
    const running = () => spawnSync('ps', ['-o', 'stat=', '-g', String(run.pid)], { encoding: 'utf8' }).stdout
      .split('\n').some((state) => state !== '' && !state.startsWith('Z'));
    for (let tries = 0; running(); tries++) {
      assert.ok(tries < 1000, 'the stand-in outlived its SIGKILL');
      await sleep(10);
    }
    const cleared = await aRun();
    assert.equal(cleared.code, 0, cleared.stderr);
    assert.deepEqual(leftFolders(), []);
  });

  test('a folder left without its lock is cleared once it is a minute old, not while a run may be making it', async () => {
    freshBase();
    const aMinuteAgo = new Date(Date.now() - 61_000);
    for (const folder of [base, diskBase]) {
      for (const name of ['nuvari-run.stale', 'nuvari-run.starting']) mkdirSync(join(folder, name));
      utimesSync(join(folder, 'nuvari-run.stale'), aMinuteAgo, aMinuteAgo);
    }
    const run = await aRun();
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(leftFolders(), [join(base, 'nuvari-run.starting'), join(diskBase, 'nuvari-run.starting')]);
  });

  test('what is not this account\'s run folder is left as it is', { skip: process.getuid() !== 0 && 'needs root: another account\'s folder' }, async () => {
    freshBase();
    const asOther = (script) => {
      const made = spawnSync('setpriv', ['--reuid=65534', '--regid=65534', '--clear-groups', 'sh', '-c', script, 'sh', base], { encoding: 'utf8' });
      assert.equal(made.status, 0, made.stderr);
    };
    // Another account's folder, with a lock that nobody holds.
    asOther('mkdir "$1/nuvari-run.other" && touch "$1/nuvari-run.other/lock"');
    // Links: another account's to a folder of root's with a lock of its own, and a folder of
    // root's whose lock is a link.
    const victim = join(scratch, `victim-${count}`);
    mkdirSync(victim);
    writeFileSync(join(victim, 'lock'), '');
    asOther(`ln -s '${victim}' "$1/nuvari-run.link"`);
    mkdirSync(join(base, 'nuvari-run.linkedlock'));
    symlinkSync(join(victim, 'lock'), join(base, 'nuvari-run.linkedlock', 'lock'));

    const run = await aRun();
    assert.equal(run.code, 0, run.stderr);
    assert.deepEqual(runFolders(), ['nuvari-run.link', 'nuvari-run.linkedlock', 'nuvari-run.other']);
    assert.ok(lstatSync(join(base, 'nuvari-run.link')).isSymbolicLink());
    assert.ok(existsSync(join(victim, 'lock')));
    assert.ok(existsSync(join(base, 'nuvari-run.other', 'lock')));
  });
});
