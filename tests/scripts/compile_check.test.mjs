// The Clang check's runner (scripts/lib/compile_check.mjs) on a small Ninja build of its own: a
// warning anywhere, an instantiated template's body included, fails the check with the file's
// diagnostics; a source the build generates later is left out; no object is written; and each file
// goes through the rule's own command, compiler launcher (the compiler cache) included.
import { spawnSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const runner = fileURLToPath(new URL('../../scripts/lib/compile_check.mjs', import.meta.url));

const SOURCES = {
  'clean.cpp': 'template <class T> T twice(T value) { return value + value; }\nint four() { return twice(2); }\n',
  // The unused variable is in the body of a template, which only its instantiation checks.
  'second.cpp': 'int two() { return 2; }\n',
  'third.cpp': 'int three() { return 3; }\n',
  'fourth.cpp': 'int four() { return 4; }\n',
  'warns_when_instantiated.cpp': 'template <class T> T first(T value) { int unused; return value; }\nint one() { return first(1); }\n',
};

function check(folder, ...args) {
  return spawnSync('node', [runner, folder, ...args], { encoding: 'utf8' });
}

describe('the Clang check', () => {
  let folder;
  // A build folder as CMake leaves it once configured: a Ninja file whose compile rule is named as
  // CMake names it and starts the compiler through a launcher that logs each call, a link that must
  // not run, the objects' folder, and `files` of SOURCES (a missing one stands for a source the
  // build generates). `launcher` replaces the launcher's script.
  function configure(files, launcher = 'echo "$*" >>launched.log\nexec "$@"\n') {
    rmSync(folder, { recursive: true, force: true });
    mkdirSync(join(folder, 'objects'), { recursive: true });
    writeFileSync(join(folder, 'launcher.sh'), launcher);
    const rules = [
      'rule CXX_COMPILER__check_Debug',
      '  command = sh launcher.sh clang++ -Wall -Werror -std=c++20 -MD -MT $out -MF $out.d -o $out -c $in',
      '  depfile = $out.d',
      '  deps = gcc',
      'rule CXX_EXECUTABLE_LINKER__check_Debug',
      '  command = false',
    ];
    const objects = files.map((name) => {
      if (SOURCES[name]) writeFileSync(join(folder, name), SOURCES[name]);
      rules.push(`build objects/${name}.o: CXX_COMPILER__check_Debug ${join(folder, name)}`);
      return `objects/${name}.o`;
    });
    rules.push(`build check: CXX_EXECUTABLE_LINKER__check_Debug ${objects.join(' ')}`, '');
    writeFileSync(join(folder, 'build.ninja'), rules.join('\n'));
  }
  before(() => {
    folder = mkdtempSync(join(tmpdir(), 'nuvari-compile-check-'));
  });
  after(() => rmSync(folder, { recursive: true, force: true }));

  test('passes clean files through the launcher, leaves out generated ones and writes no object', () => {
    configure(['clean.cpp', 'generated_by_the_build.cpp']);
    const result = check(folder, '2');
    assert.equal(result.status, 0, result.stdout + result.stderr);
    assert.equal(result.stdout, '1 files compiled, 0 failed\n');
    assert.deepEqual(readdirSync(join(folder, 'objects')).filter((name) => name.endsWith('.o')), []);
    const launched = readFileSync(join(folder, 'launched.log'), 'utf8');
    assert.match(launched, /^clang\+\+ .* -c \S*clean\.cpp -fsyntax-only\n$/);
  });

  test('fails on a warning in an instantiated template and shows its diagnostics', () => {
    configure(['clean.cpp', 'warns_when_instantiated.cpp']);
    const result = check(folder, '1');
    assert.equal(result.status, 1);
    assert.match(result.stdout, /^FAILED: .*warns_when_instantiated\.cpp\n/m);
    assert.match(result.stdout, /unused variable 'unused' \[-Werror,-Wunused-variable\]/);
    assert.doesNotMatch(result.stdout, /FAILED: .*clean\.cpp/);
    assert.match(result.stdout, /^2 files compiled, 1 failed$/m);
  });

  test('reads a job count from a file again each time a file ends', () => {
    // One job at first; the first file's compile rewrites the count, and each compile logs when it
    // starts and ends. Where the count becomes three, each later compile ends only once all four have
    // started (or after a minute of its own, so that a check that never widens fails rather than
    // hangs), however slowly the machine starts them; where it stays one, each lasts a second, in
    // which a compile started too soon would show.
    const launcher = (together) => [
      'case "$*" in *clean.cpp*) cat next_width >width ;; esac',
      'echo start >>events.log',
      together
        ? 'case "$*" in *clean.cpp*) ;; *) for _ in $(seq 600); do [ "$(grep -c start events.log)" -ge 4 ] && break; sleep 0.1; done ;; esac'
        : 'sleep 1',
      'echo end >>events.log',
      'exec "$@"',
      '',
    ].join('\n');
    const cases = [
      ['3', true, 'start end start start start end end end'],
      ['none', false, 'start end start end start end start end'],
      ['0', false, 'start end start end start end start end'],
    ];
    for (const [nextWidth, together, events] of cases) {
      configure(['clean.cpp', 'second.cpp', 'third.cpp', 'fourth.cpp'], launcher(together));
      writeFileSync(join(folder, 'width'), '1\n');
      writeFileSync(join(folder, 'next_width'), `${nextWidth}\n`);
      const result = check(folder, join(folder, 'width'));
      assert.equal(result.status, 0, result.stdout + result.stderr);
      assert.equal(result.stdout, '4 files compiled, 0 failed\n');
      assert.equal(readFileSync(join(folder, 'events.log'), 'utf8').trim().split('\n').join(' '), events, `next width ${nextWidth}`);
    }
  });

  test('refuses a folder without compile commands, and a job count that is not one or more', () => {
    const unconfigured = check(join(folder, 'nowhere'), '2');
    assert.equal(unconfigured.status, 2);
    assert.match(unconfigured.stderr, /nowhere is not a configured Ninja build folder/);
    writeFileSync(join(folder, 'no_count'), 'two\n');
    for (const jobs of [[], ['0'], ['two'], [join(folder, 'no_count')], [join(folder, 'missing')]]) {
      const refused = check(folder, ...jobs);
      assert.equal(refused.status, 2, `jobs ${jobs}`);
      assert.match(refused.stderr, /^usage: /);
    }
  });
});
