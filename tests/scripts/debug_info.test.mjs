// Debug information in Debug builds (cmake/debug_info.cmake). In a small CMake project of its own
// that includes the tree's module before project(), as the tree does, and compiles a C file and a
// C++ file: the objects have debug information in a developer's folder, none in one made in a CI run
// (CI=true), and what -DNUVARI_DEBUG_INFO says where it is given; a folder keeps its choice when CI's
// value changes, also where its first configure failed, and a folder configured before the module
// came keeps its debug information even in CI; a Release build is left as it is. The objects'
// sections say it, as readelf lists them. In the tree itself: the dev preset's compiles end in -g0
// in a folder made in CI, whose first configure failed in project(), and keep debug information in
// a developer's; the fuzz preset's keep it in CI, and the clang preset's have none.
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const DEBUG = '-DCMAKE_BUILD_TYPE=Debug';

// The environment of a configure and build: CI's value as given (unset where undefined), and none
// of the caller's compilers, flags or CMake settings (CMAKE_BUILD_TYPE, a toolchain file, a launcher).
function environment(ci, extra = {}) {
  const inherited = Object.fromEntries(Object.entries(process.env)
    .filter(([name]) => !['CI', 'CC', 'CXX', 'CFLAGS', 'CXXFLAGS', 'CPPFLAGS', 'LDFLAGS'].includes(name) && !name.startsWith('CMAKE_')));
  return { ...inherited, ...extra, ...(ci === undefined ? {} : { CI: ci }) };
}

describe('debug information in Debug builds', () => {
  let scratch;
  before(() => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-debug-info-'));
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  describe('in a project of its own', () => {
    // A source folder of its own per case: `withModule` false stands for the tree before the module.
    let sources = 0;
    function project(withModule = true) {
      const source = join(scratch, `project-${sources++}`);
      mkdirSync(join(source, 'cmake'), { recursive: true });
      copyFileSync(join(repo, 'cmake/debug_info.cmake'), join(source, 'cmake/debug_info.cmake'));
      writeFileSync(join(source, 'one.cpp'), 'struct Point { int x; int y; };\nint length(Point p) { return p.x + p.y; }\n');
      writeFileSync(join(source, 'two.c'), 'struct point { int x; int y; };\nint width(struct point p) { return p.x - p.y; }\n');
      const write = (included) => writeFileSync(join(source, 'CMakeLists.txt'), [
        'cmake_minimum_required(VERSION 3.25)',
        ...(included ? [`include(${join(source, 'cmake/debug_info.cmake')})`] : []),
        'if(FAIL)',
        '  message(FATAL_ERROR "failing as told")',
        'endif()',
        'project(fixture C CXX)',
        'add_library(objects OBJECT one.cpp two.c)',
        '',
      ].join('\n'));
      write(withModule);
      const folder = join(source, 'build');
      return {
        // Configures with `compiler` (GCC or Clang), CI's value `ci` and `args`; answers how it ended.
        configure(compiler, ci, args) {
          const env = environment(ci, compiler === 'Clang' ? { CC: 'clang', CXX: 'clang++' } : { CC: 'gcc', CXX: 'g++' });
          return { ...spawnSync('cmake', ['-S', source, '-B', folder, '-G', 'Ninja', ...args], { env, encoding: 'utf8' }), env };
        },
        // Configures as above and builds; answers which of the two objects have a .debug_info
        // section, as { cpp, c }.
        build(compiler, ci, args = []) {
          const configure = this.configure(compiler, ci, args);
          assert.equal(configure.status, 0, configure.stdout + configure.stderr);
          execFileSync('cmake', ['--build', folder], { env: configure.env, stdio: 'ignore' });
          const hasDebugInfo = (object) => /\s\.debug_info\s/.test(execFileSync('readelf', ['-S', '--wide', join(folder, 'CMakeFiles/objects.dir', object)], { encoding: 'utf8' }));
          return { cpp: hasDebugInfo('one.cpp.o'), c: hasDebugInfo('two.c.o') };
        },
        addModule: () => write(true),
      };
    }
    const both = (debugInfo) => ({ cpp: debugInfo, c: debugInfo });

    // One configure each, in a new folder.
    const rows = [
      { name: 'a developer\'s Debug build has it', compilers: ['GCC', 'Clang'], ci: undefined, args: [DEBUG], debugInfo: true },
      { name: 'a Debug build made in CI leaves it out', compilers: ['GCC', 'Clang'], ci: 'true', args: [DEBUG], debugInfo: false },
      { name: 'CI=false is not CI', compilers: ['GCC'], ci: 'false', args: [DEBUG], debugInfo: true },
      { name: 'NUVARI_DEBUG_INFO=ON keeps it in CI', compilers: ['GCC'], ci: 'true', args: [DEBUG, '-DNUVARI_DEBUG_INFO=ON'], debugInfo: true },
      { name: 'NUVARI_DEBUG_INFO=OFF leaves it out of a developer\'s', compilers: ['GCC'], ci: undefined, args: [DEBUG, '-DNUVARI_DEBUG_INFO=OFF'], debugInfo: false },
      { name: 'a Release build with its own -g keeps it in CI', compilers: ['GCC'], ci: 'true', args: ['-DCMAKE_BUILD_TYPE=Release', '-DCMAKE_C_FLAGS=-g', '-DCMAKE_CXX_FLAGS=-g'], debugInfo: true },
    ];
    for (const row of rows) {
      for (const compiler of row.compilers) {
        test(`${compiler}: ${row.name}`, () => {
          assert.deepEqual(project().build(compiler, row.ci, row.args), both(row.debugInfo));
        });
      }
    }

    // Configures one after another in one folder, each with its CI value and arguments, and the
    // debug information each build then has.
    const sequences = [
      {
        name: 'a folder made outside CI keeps it when configured in CI',
        steps: [{ ci: undefined, args: [DEBUG], debugInfo: true }, { ci: 'true', args: [], debugInfo: true }],
      },
      {
        name: 'a folder made in CI stays without it outside CI',
        steps: [{ ci: 'true', args: [DEBUG], debugInfo: false }, { ci: undefined, args: [], debugInfo: false }],
      },
      {
        name: 'a folder configured before the module keeps it when first configured with it in CI',
        before: true,
        steps: [{ ci: undefined, args: [DEBUG], debugInfo: true }, { ci: 'true', args: [], debugInfo: true, addModule: true }],
      },
      {
        name: 'a folder made in CI whose first configure failed stays without it',
        steps: [{ ci: 'true', args: [DEBUG, '-DFAIL=ON'], fails: true }, { ci: undefined, args: ['-DFAIL=OFF'], debugInfo: false }],
      },
    ];
    for (const sequence of sequences) {
      test(`GCC: ${sequence.name}`, () => {
        const fixture = project(!sequence.before);
        for (const [index, step] of sequence.steps.entries()) {
          if (step.addModule) fixture.addModule();
          if (step.fails) {
            assert.match(fixture.configure('GCC', step.ci, step.args).stderr, /failing as told/, `configure ${index + 1}`);
            continue;
          }
          assert.deepEqual(fixture.build('GCC', step.ci, step.args), both(step.debugInfo), `configure ${index + 1}`);
        }
      });
    }
  });

  describe('in the tree\'s presets', () => {
    // Configures `preset` of the tree in the folder `name` with CI's value `ci` and `args`.
    function configure(name, preset, ci, args = []) {
      return spawnSync('cmake', ['--preset', preset, '-B', join(scratch, name), ...args], { cwd: repo, env: environment(ci), encoding: 'utf8' });
    }
    // The compiles of the folder `name` whose last -g flag is not `lastFlag`, with their -g flags.
    function compilesNotEndingIn(name, lastFlag) {
      const commands = JSON.parse(readFileSync(join(scratch, name, 'compile_commands.json'), 'utf8'));
      assert.ok(commands.length > 0, 'the preset compiles files');
      return commands.map(({ command, file }) => ({ file, flags: command.split(/\s+/).filter((word) => /^-g\d*$/.test(word)) }))
        .filter(({ flags }) => flags.at(-1) !== lastFlag);
    }
    // The dev preset in CI: the row below.
    const rows = [
      { preset: 'dev', ci: undefined, lastFlag: '-g' },
      { preset: 'fuzz', ci: 'true', lastFlag: '-g' },
      { preset: 'clang', ci: undefined, lastFlag: '-g0' },
    ];
    for (const { preset, ci, lastFlag } of rows) {
      test(`${preset}, configured ${ci ? 'in CI' : 'by a developer'}: every compile's last -g flag is ${lastFlag}`, () => {
        const name = `${preset}-${ci ? 'ci' : 'developer'}`;
        const configured = configure(name, preset, ci);
        assert.equal(configured.status, 0, configured.stdout + configured.stderr);
        assert.deepEqual(compilesNotEndingIn(name, lastFlag), []);
      });
    }

    test('dev, whose first configure in CI failed in project(), stays without it when configured again outside CI', () => {
      const failed = configure('dev-failed', 'dev', 'true', ['-DCMAKE_MAKE_PROGRAM=/nonexistent/ninja']);
      assert.notEqual(failed.status, 0, 'a configure without its make program fails');
      assert.match(failed.stderr, /CMakeLists\.txt:\d+ \(project\)/, 'the first configure failed in project()');
      const ninja = execFileSync('sh', ['-c', 'command -v ninja'], { encoding: 'utf8' }).trim();
      const configured = configure('dev-failed', 'dev', undefined, [`-DCMAKE_MAKE_PROGRAM=${ninja}`]);
      assert.equal(configured.status, 0, configured.stdout + configured.stderr);
      assert.deepEqual(compilesNotEndingIn('dev-failed', '-g0'), []);
    });
  });
});
