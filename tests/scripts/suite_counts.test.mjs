// How the suites count, on small fixtures of each runner: a test that skipped itself is counted and
// named as skipped, never as passed; a test's own output never stands for the runner's totals; a GoogleTest run whose filter matched no test fails; and
// run-suites.sh sums the suites' three counts, lists the skips, says which facilities the machine
// gave the run, and in CI fails on a skip whose reason it does not allow, or that is for want of a
// facility the probe found; and where the time went, each build's and suite's wall and CPU time. Each
// case runs the project's own scripts, copied into a folder of its own.
import { spawnSync } from 'node:child_process';
import { chmodSync, cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, beforeEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = fileURLToPath(new URL('../..', import.meta.url));
// A reason that CI refuses on any account, and one that it takes from a run that is not root's.
const SKIP_REASON = 'the machine has no display';
const ROOT_REASON = 'needs root: gives a file to another user';

// GoogleTest's output for one case of each outcome, as each ctest test of gtest_discover_tests
// runs one case.
const GTEST_OUTPUT = {
  passes: '[ RUN      ] Fixture.Passes\n[       OK ] Fixture.Passes (0 ms)\n',
  skips: `[ RUN      ] Fixture.Skips\nfixture_test.cpp:12: Skipped\n${SKIP_REASON}\n\n[  SKIPPED ] Fixture.Skips (0 ms)\n`,
};

let folder;
beforeEach(() => {
  folder = mkdtempSync(join(tmpdir(), 'nuvari-suite-counts-'));
  cpSync(join(repo, 'scripts'), join(folder, 'scripts'), { recursive: true });
});
afterEach(() => rmSync(folder, { recursive: true, force: true }));

function write(path, text, mode = 0o644) {
  mkdirSync(join(folder, path, '..'), { recursive: true });
  writeFileSync(join(folder, path), text);
  chmodSync(join(folder, path), mode);
}

// Runs a bash script in the folder. The runner's own variable is left out, so that a `node --test`
// in the script runs as at a prompt, and so is what the `make test` running these tests gives its
// suites (its run folders, its background builds, its sequence's end), so that the run in the
// folder is one of its own.
function bash(script, env = {}) {
  const { NODE_TEST_CONTEXT, NUVARI_DISK_TMPDIR, NUVARI_BACKGROUND_BUILDS, NUVARI_SEQUENCE_ENDED, NUVARI_SUITE_BESIDE, ...inherited } = process.env;
  return spawnSync('bash', ['-c', script], { cwd: folder, encoding: 'utf8', env: { ...inherited, CI: '', ...env } });
}

const lastLine = (text) => text.trimEnd().split('\n').at(-1);

// A program that takes the CPU time it is given, in milliseconds, whatever the machine's speed.
const burn = 'burn.mjs';
// A project whose PRESET's build runs `burn` for MS milliseconds of CPU time.
function projectToBuild(ms, preset = 'release') {
  write(burn, 'const until = Number(process.argv[2]) * 1000;\nwhile (Object.values(process.cpuUsage()).reduce((a, b) => a + b) < until);\n');
  write('CMakeLists.txt', [
    'cmake_minimum_required(VERSION 3.20)',
    'project(fixture NONE)',
    `add_custom_target(burn ALL COMMAND node \${CMAKE_SOURCE_DIR}/${burn} ${ms})`,
    '',
  ].join('\n'));
  write('CMakePresets.json', JSON.stringify({
    version: 3,
    configurePresets: [{ name: preset, generator: 'Ninja', binaryDir: `\${sourceDir}/build/${preset}` }],
    buildPresets: [{ name: preset, configurePreset: preset }],
  }));
}

describe('a suite', () => {
  test('counts a GoogleTest case that ctest reports skipped as skipped, with its reason', () => {
    write('CMakeLists.txt', [
      'cmake_minimum_required(VERSION 3.20)',
      'project(fixture NONE)',
      'enable_testing()',
      'add_test(NAME Fixture.Passes COMMAND cat ${CMAKE_SOURCE_DIR}/passes.txt)',
      'add_test(NAME Fixture.Skips COMMAND cat ${CMAKE_SOURCE_DIR}/skips.txt)',
      '# As gtest_discover_tests registers each case.',
      'set_tests_properties(Fixture.Passes Fixture.Skips PROPERTIES SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED \\\\]")',
      '',
    ].join('\n'));
    write('passes.txt', GTEST_OUTPUT.passes);
    write('skips.txt', GTEST_OUTPUT.skips);
    write('CMakePresets.json', JSON.stringify({
      version: 3,
      configurePresets: [{ name: 'dev', binaryDir: '${sourceDir}/build/dev' }],
      testPresets: [{ name: 'dev', configurePreset: 'dev', output: { outputOnFailure: true } }],
    }));
    const configured = bash('cmake --preset dev');
    assert.equal(configured.status, 0, configured.stdout + configured.stderr);

    const result = bash('bash scripts/suites/cpp.sh');
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.equal(lastLine(result.stdout), '1 passed, 0 failed, 1 skipped');
    assert.match(result.stdout, new RegExp(`^skipped: Fixture\\.Skips — ${SKIP_REASON}$`, 'm'));
  });

  test('counts a skipped node test as skipped, with its reason', () => {
    write('fixture.test.mjs', [
      "import { test } from 'node:test';",
      "test('passes', () => {});",
      `test('skips', { skip: '${SKIP_REASON}' }, () => {});`,
      '',
    ].join('\n'));
    const result = bash('. scripts/lib/node_tests.sh && run_node_tests fixture.test.mjs');
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.equal(lastLine(result.stdout), '1 passed, 0 failed, 1 skipped');
    assert.match(result.stdout, new RegExp(`^skipped: skips — ${SKIP_REASON}$`, 'm'));
  });

  test('counts node tests by the runner\'s totals, not by a test\'s output that looks like them', () => {
    write('fixture.test.mjs', [
      "import { test } from 'node:test';",
      "test('prints totals of its own', () => { console.log('pass 41'); console.log('fail 0'); });",
      "test('fails', () => { throw new Error('failed'); });",
      '',
    ].join('\n'));
    const result = bash('. scripts/lib/node_tests.sh && run_node_tests fixture.test.mjs');
    assert.equal(result.status, 1, result.stdout + result.stderr);
    assert.equal(lastLine(result.stdout), '1 passed, 1 failed, 0 skipped');
  });

  describe('running a GoogleTest executable', () => {
    // A stand-in for the executable that prints what GoogleTest prints for a filter.
    function executable(output) {
      write('fixture_tests', `#!/bin/sh\ncat <<'EOF'\nNote: Google Test filter = $1\n${output}EOF\n`, 0o755);
    }

    test('fails when its filter ran no test, though the executable exits 0', () => {
      executable('[==========] 0 tests from 0 test suites ran. (0 ms total)\n[  PASSED  ] 0 tests.\n');
      const result = bash('. scripts/lib/gtest_tests.sh && run_gtest_tests ./fixture_tests --gtest_filter=Gone.Test');
      assert.equal(result.status, 1, result.stdout + result.stderr);
      assert.equal(lastLine(result.stdout), '0 passed, 1 failed, 0 skipped');
      assert.match(result.stderr, /no test ran/);
    });

    test('counts a case that skipped itself as skipped, with its reason', () => {
      executable(`${GTEST_OUTPUT.passes}${GTEST_OUTPUT.skips}[  PASSED  ] 1 test.\n[  SKIPPED ] 1 test.\n`);
      const result = bash('. scripts/lib/gtest_tests.sh && run_gtest_tests ./fixture_tests');
      assert.equal(result.status, 0, result.stdout + result.stderr);
      assert.equal(lastLine(result.stdout), '1 passed, 0 failed, 1 skipped');
      assert.match(result.stdout, new RegExp(`^skipped: Fixture\\.Skips — ${SKIP_REASON}$`, 'm'));
    });
  });
});

describe('run-suites.sh', () => {
  // Every suite it lists, each printing `lines`, or one passed test; no build starts.
  function suites(lines = {}) {
    rmSync(join(folder, 'scripts/suites'), { recursive: true });
    const names = readFileSync(join(folder, 'scripts/run-suites.sh'), 'utf8').match(/^suites=\((.*)\)$/m)[1].split(' ');
    for (const name of names) {
      const printed = lines[name] ?? ['1 passed, 0 failed, 0 skipped'];
      write(`scripts/suites/${name}.sh`, printed.map((line) => `echo '${line.replaceAll("'", "'\\''")}'\n`).join(''));
    }
    // The builds' own functions, but none in the background.
    const builds = readFileSync(join(folder, 'scripts/lib/builds.sh'), 'utf8');
    write('scripts/lib/builds.sh', `${builds}\nstart_background_builds() { :; }\nstop_background_builds() { :; }\n`);
    return names.length;
  }
  const skippingCpp = { cpp: [`skipped: Fixture.Skips — ${SKIP_REASON}`, '1 passed, 0 failed, 1 skipped'] };

  test('sums the three counts and lists each skip with its suite and reason', () => {
    const count = suites(skippingCpp);
    const result = bash('bash scripts/run-suites.sh');
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.equal(lastLine(result.stdout), `${count} passed, 0 failed, 1 skipped`);
    assert.match(result.stdout, new RegExp(`^=== skipped\ncpp +Fixture\\.Skips — ${SKIP_REASON}$`, 'm'));
  });

  test('in CI, counts a skip whose reason it does not allow as a failure', () => {
    const count = suites(skippingCpp);
    const result = bash('bash scripts/run-suites.sh', { CI: 'true' });
    assert.equal(result.status, 1, result.stdout + result.stderr);
    assert.equal(lastLine(result.stdout), `${count} passed, 1 failed, 0 skipped`);
    assert.match(result.stderr, new RegExp(`suite cpp skipped a test, which CI does not allow: Fixture\\.Skips — ${SKIP_REASON}`));
  });

  // A run that is not root's cannot run what needs root: CI takes those skips, and no others, and
  // says how many tests it went without. A run of root's takes none of them.
  for (const { account, wrap, allowsRootSkip } of [
    { account: 'root', wrap: '', allowsRootSkip: false },
    { account: 'another account', wrap: 'setpriv --reuid=65534 --regid=65534 --clear-groups', allowsRootSkip: true },
  ]) {
    test(`in CI, a run of ${account} ${allowsRootSkip ? 'allows' : 'refuses'} the skips that need root, and refuses the others`, { skip: process.getuid() !== 0 && 'needs root: runs the suites as another account' }, () => {
      const count = suites({ cpp: [
        `skipped: Fixture.Skips — ${ROOT_REASON}`,
        `skipped: Fixture.Lacks — ${SKIP_REASON}`,
        '1 passed, 0 failed, 2 skipped',
      ] });
      spawnSync('chown', ['-R', '65534:65534', folder]);
      const result = bash(`${wrap} bash scripts/run-suites.sh`, { CI: 'true', TMPDIR: folder });
      assert.equal(result.status, 1, result.stdout + result.stderr);
      assert.equal(lastLine(result.stdout), allowsRootSkip ? `${count} passed, 1 failed, 1 skipped` : `${count} passed, 2 failed, 0 skipped`);
      assert.match(result.stderr, new RegExp(`suite cpp skipped a test, which CI does not allow: Fixture\\.Lacks — ${SKIP_REASON}`));
      if (allowsRootSkip) {
        assert.doesNotMatch(result.stderr, /Fixture\.Skips/);
        assert.match(result.stdout, /^this run is not root's: 1 tests that need root did not run \(sudo make test runs them\)$/m);
      } else {
        assert.match(result.stderr, new RegExp(`suite cpp skipped a test, which CI does not allow: Fixture\\.Skips — ${ROOT_REASON}`));
        assert.doesNotMatch(result.stdout, /this run is not root's/);
      }
    });
  }

  // The probe's own commands, given or refused by stand-ins: unshare, and the FUSE probe's script in
  // the copy of scripts/. The stand-ins are readable by every account, as root also tries another
  // account's namespace.
  const REFUSAL = 'Operation not permitted';
  function facilitiesGiven(given) {
    write('bin/unshare', given ? '#!/bin/sh\nexit 0\n' : `#!/bin/sh\necho 'unshare: unshare failed: ${REFUSAL}' >&2\nexit 1\n`, 0o755);
    write('scripts/lib/fuse_probe.pl', given ? 'exit 0;\n' : `print STDERR "fsopen: ${REFUSAL}\\n"; exit 1;\n`);
    chmodSync(folder, 0o755);
    return { PATH: `${join(folder, 'bin')}:${process.env.PATH}` };
  }

  // Which of the facilities behind CI's allowed skips the machine gave the run, said as it starts
  // and again with the skips, a refusal with its own words. Without root only the process id
  // namespace is tried, through a user namespace.
  for (const given of [true, false]) {
    test(`says first and last which facilities the machine gave it: ${given ? 'each' : 'none'}`, () => {
      suites();
      const result = bash('bash scripts/run-suites.sh', facilitiesGiven(given));
      assert.equal(result.status, 0, result.stdout + result.stderr);
      const answer = (refusal) => (given ? 'yes' : `no (${refusal})`);
      const namespace = answer(`unshare: unshare failed: ${REFUSAL}`);
      const rootOnly = (refusal) => (process.getuid() === 0 ? answer(refusal) : 'no (needs root)');
      const said = `facilities: FUSE ${rootOnly(`fsopen: ${REFUSAL}`)}, pid namespace ${namespace}, pid namespace through a user namespace ${namespace}`;
      const lines = result.stdout.split('\n');
      assert.equal(lines[0], said, result.stdout);
      assert.ok(lines.lastIndexOf(said) > lines.lastIndexOf('=== suite cpp'), result.stdout);
    });
  }

  // A test that skips for want of a facility the probe found had a fault in its own set-up, which
  // met an error that means "refused": CI fails it, whoever runs, though the reason is on its list
  // and says "needs root". Where the probe found none, the skip is allowed.
  const NAMESPACE_REASON = "needs root or an unprivileged user namespace: the kernel refused a process id namespace of the test's own";
  for (const { account, wrap } of [
    { account: 'root', wrap: '' },
    { account: 'another account', wrap: 'setpriv --reuid=65534 --regid=65534 --clear-groups' },
  ]) {
    for (const found of [true, false]) {
      test(`in CI, a run of ${account} ${found ? 'fails' : 'allows'} a skip for want of a process id namespace where the probe ${found ? 'found' : 'found no'} one`, { skip: process.getuid() !== 0 && 'needs root: runs the suites as another account' }, () => {
        const count = suites({ cpp: [`skipped: Fixture.Namespace — ${NAMESPACE_REASON}`, '1 passed, 0 failed, 1 skipped'] });
        const env = facilitiesGiven(found);
        spawnSync('chown', ['-R', '65534:65534', folder]);
        const result = bash(`${wrap} bash scripts/run-suites.sh`, { ...env, CI: 'true', TMPDIR: folder });
        assert.match(result.stdout, new RegExp(`^facilities: .*, pid namespace ${found ? 'yes' : 'no'}`, 'm'));
        assert.equal(result.status, found ? 1 : 0, result.stdout + result.stderr);
        assert.equal(lastLine(result.stdout), found ? `${count} passed, 1 failed, 0 skipped` : `${count} passed, 0 failed, 1 skipped`);
        if (found) {
          assert.ok(result.stderr.includes(`suite cpp skipped a test, which CI does not allow: Fixture.Namespace — ${NAMESPACE_REASON} (the machine gave this run pid namespace)`), result.stderr);
        } else {
          assert.doesNotMatch(result.stderr, /Fixture\.Namespace/);
        }
      });
    }
  }

  test('fails on a skip that a suite counts but does not name', () => {
    suites({ cpp: ['1 passed, 0 failed, 1 skipped'] });
    const result = bash('bash scripts/run-suites.sh');
    assert.equal(result.status, 1, result.stdout + result.stderr);
    assert.match(result.stderr, /suite cpp counted 1 skipped tests but named 0/);
  });

  test('fails on a last line without the skipped count', () => {
    suites({ cpp: ['1 passed, 0 failed'] });
    const result = bash('bash scripts/run-suites.sh');
    assert.equal(result.status, 1, result.stdout + result.stderr);
    assert.match(result.stderr, /suite cpp printed no count/);
  });

  // Where the time went: a suite that burns a second of CPU time in a grandchild, one beside the
  // others that sleeps, and a build made in a suite; the dev build's times as `make build` left them,
  // and its CPU time waited for by the process that then becomes the run, as make's recipe does.
  test('accounts for each build\'s and suite\'s wall and CPU time, and the run\'s, each process once', () => {
    const count = suites();
    projectToBuild(600);
    write('scripts/suites/cpp.sh', `bash -c 'node ${burn} 1000; :'\necho '1 passed, 0 failed, 0 skipped'\n`);
    write('scripts/suites/demo.sh', `node ${burn} 1000\necho '1 passed, 0 failed, 0 skipped'\n`);
    write('scripts/suites/package.sh', "sleep 1\necho '1 passed, 0 failed, 0 skipped'\n");
    write('scripts/suites/compile.sh', ". scripts/lib/builds.sh\nawait_build release\necho '1 passed, 0 failed, 0 skipped'\n");
    write('build/suite-logs/dev-build.times', '0 436000 812000\n');
    const result = bash(`node ${burn} 10000 && bash scripts/run-suites.sh`);
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.equal(lastLine(result.stdout), `${count} passed, 0 failed, 0 skipped`);
    assert.match(result.stdout, /^=== suite compile\nthe release build took \d+ s, [1-9]\d* CPU-s\n/m);
    const report = result.stdout.split('=== where the time went: wall time, and CPU time (user and system) of the processes each waited for\n')[1];
    assert.ok(report, result.stdout);
    const row = (label) => {
      const found = report.match(new RegExp(`^${label} +(\\d+) s +(\\d+) CPU-s(?:  (.*))?$`, 'm'));
      assert.ok(found, `no row ${label} in\n${report}`);
      return { wall: Number(found[1]), cpu: Number(found[2]), note: found[3] };
    };
    assert.deepEqual(row('dev build'), { wall: 436, cpu: 812, note: 'before the suites' });
    const build = row('release build');
    assert.ok(build.cpu >= 1, report);
    assert.equal(build.note, 'in suite compile');
    for (const name of ['cpp', 'demo']) assert.ok(row(`suite ${name}`).cpu >= 1, report);
    assert.ok(row('suite compile').cpu >= build.cpu, report);
    const beside = row('suite package');
    assert.ok(beside.wall >= 1 && beside.cpu === 0 && beside.note === 'beside the others', report);
    // Each rounded to whole seconds; the run's own CPU time holds each suite's once.
    const run = row('the run');
    // Beside them the run's own few seconds at most (its probes, its forks), far below the ten before it.
    const suitesCpu = row('suite cpp').cpu + row('suite demo').cpu + row('suite compile').cpu;
    assert.ok(run.cpu >= suitesCpu - 2 && run.cpu <= suitesCpu + 5, report);
    assert.ok(run.wall >= 1 && run.note === 'its builds and suites, each process once', report);
    assert.deepEqual(row('make test'), { wall: 436 + run.wall, cpu: 812 + run.cpu, note: 'the dev build and the run' });
    // The dev build's times belong to the run that followed it alone.
    assert.equal(existsSync(join(folder, 'build/suite-logs/dev-build.times')), false);
  });
});

// The builds a suite awaits: made in the background, as run-suites.sh starts them on four CPUs or
// more, or by the suite itself. Each says what it took, and adds its line to the run's account.
describe('await_build', () => {
  for (const { where, script, note } of [
    { where: 'in the background', script: 'start_background_builds release\nawait_build release', note: 'in the background' },
    { where: 'in the suite', script: 'await_build release', note: 'in suite compile' },
  ]) {
    test(`says a build's wall and CPU time, made ${where}`, () => {
      projectToBuild(600);
      write('scripts/suites/compile.sh', `. scripts/lib/builds.sh\nforget_builds\n${script}\n`);
      const result = bash('bash scripts/suites/compile.sh');
      assert.equal(result.status, 0, result.stdout + result.stderr);
      const said = result.stdout.match(/^the release build took (\d+) s, (\d+) CPU-s(.*)$/m);
      assert.ok(said, result.stdout);
      assert.ok(Number(said[2]) >= 1, result.stdout);
      assert.equal(said[3], where === 'in the background' ? ' in the background' : '');
      const made = readFileSync(join(folder, 'build/suite-logs/builds/made'), 'utf8');
      assert.match(made, new RegExp(`^release 0 \\d+ \\d+ ${note}\n$`));
      const [, , wall, cpu] = made.split(' ').map(Number);
      assert.deepEqual([Math.round(wall / 1000), Math.round(cpu / 1000)], [Number(said[1]), Number(said[2])]);
    });
  }
});

// `make build`'s dev build says what it took and leaves its times for the run of the suites.
test('the dev build says its wall and CPU time and keeps them for the suites\' account', () => {
  projectToBuild(600, 'dev');
  const configured = bash('cmake --preset dev');
  assert.equal(configured.status, 0, configured.stdout + configured.stderr);
  const result = bash('. scripts/lib/builds.sh && dev_build');
  assert.equal(result.status, 0, result.stdout + result.stderr);
  const said = result.stdout.match(/^the dev build took (\d+) s, (\d+) CPU-s$/m);
  assert.ok(said && Number(said[2]) >= 1, result.stdout);
  const [code, wall, cpu] = readFileSync(join(folder, 'build/suite-logs/dev-build.times'), 'utf8').trim().split(' ').map(Number);
  assert.deepEqual([code, Math.round(wall / 1000), Math.round(cpu / 1000)], [0, Number(said[1]), Number(said[2])]);

  write(burn, 'process.exit(3);\n');
  const failed = bash('. scripts/lib/builds.sh && dev_build');
  assert.notEqual(failed.status, 0);
  assert.doesNotMatch(failed.stdout, /the dev build took/);
  assert.match(readFileSync(join(folder, 'build/suite-logs/dev-build.times'), 'utf8'), /^[1-9]\d* \d+ \d+\n$/);
});
