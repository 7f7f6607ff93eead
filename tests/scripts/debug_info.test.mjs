// Debug information in Debug builds (cmake/debug_info.cmake), in a small CMake project of its own that
// includes the tree's module and compiles one file, with GCC and with Clang: the object has debug
// information in a developer's folder, none in one first configured with CI=true, and what
// -DNUVARI_DEBUG_INFO says where it is given; a folder keeps its first choice when CI's value changes
// later; and a Release build is left as it is. The object's sections say it, as readelf lists them.
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const COMPILERS = { GCC: 'g++', Clang: 'clang++' };

describe('debug information in Debug builds', () => {
  let source;
  before(() => {
    source = mkdtempSync(join(tmpdir(), 'nuvari-debug-info-'));
    mkdirSync(join(source, 'cmake'));
    copyFileSync(join(repo, 'cmake/debug_info.cmake'), join(source, 'cmake/debug_info.cmake'));
    writeFileSync(join(source, 'CMakeLists.txt'), [
      'cmake_minimum_required(VERSION 3.25)',
      'project(fixture CXX)',
      `list(APPEND CMAKE_MODULE_PATH ${join(source, 'cmake')})`,
      'include(debug_info)',
      'add_library(one OBJECT one.cpp)',
      '',
    ].join('\n'));
    writeFileSync(join(source, 'one.cpp'), 'struct Point { int x; int y; };\nint length(Point p) { return p.x + p.y; }\n');
  });
  after(() => rmSync(source, { recursive: true, force: true }));

  // Configures the folder `name` with `ci` as CI's value (unset where undefined) and `args`, builds
  // it, and answers whether its object has a .debug_info section.
  function configureAndBuild(name, compiler, ci, args) {
    const folder = join(source, name);
    const { CI, ...inherited } = process.env;
    const env = { ...inherited, CXX: compiler, ...(ci === undefined ? {} : { CI: ci }) };
    const configure = spawnSync('cmake', ['-S', source, '-B', folder, '-G', 'Ninja', ...args], { env, encoding: 'utf8' });
    assert.equal(configure.status, 0, configure.stdout + configure.stderr);
    execFileSync('cmake', ['--build', folder], { env, stdio: 'ignore' });
    const sections = execFileSync('readelf', ['-S', '--wide', join(folder, 'CMakeFiles/one.dir/one.cpp.o')], { encoding: 'utf8' });
    return /\s\.debug_info\s/.test(sections);
  }

  const DEBUG = '-DCMAKE_BUILD_TYPE=Debug';
  const rows = [
    { name: 'a developer\'s Debug build has it', ci: undefined, args: [DEBUG], debugInfo: true },
    { name: 'CI=false is not CI', ci: 'false', args: [DEBUG], debugInfo: true },
    { name: 'a Debug build first configured in CI leaves it out', ci: 'true', args: [DEBUG], debugInfo: false },
    { name: 'NUVARI_DEBUG_INFO=ON keeps it in CI', ci: 'true', args: [DEBUG, '-DNUVARI_DEBUG_INFO=ON'], debugInfo: true },
    { name: 'NUVARI_DEBUG_INFO=OFF leaves it out of a developer\'s', ci: undefined, args: [DEBUG, '-DNUVARI_DEBUG_INFO=OFF'], debugInfo: false },
    { name: 'a Release build is left as it is in CI', ci: 'true', args: ['-DCMAKE_BUILD_TYPE=Release'], debugInfo: false },
    { name: 'a Release build with its own -g keeps it in CI', ci: 'true', args: ['-DCMAKE_BUILD_TYPE=Release', '-DCMAKE_CXX_FLAGS=-g'], debugInfo: true },
  ];
  for (const [compilerName, compiler] of Object.entries(COMPILERS)) {
    for (const row of rows) {
      test(`${compilerName}: ${row.name}`, () => {
        const folder = `${compiler}-${rows.indexOf(row)}`;
        assert.equal(configureAndBuild(folder, compiler, row.ci, row.args), row.debugInfo);
      });
    }

    test(`${compilerName}: a folder keeps its first choice when CI's value changes`, () => {
      const folder = `${compiler}-kept`;
      assert.equal(configureAndBuild(folder, compiler, undefined, [DEBUG]), true);
      assert.equal(configureAndBuild(folder, compiler, 'true', []), true);
      const ciFolder = `${compiler}-kept-ci`;
      assert.equal(configureAndBuild(ciFolder, compiler, 'true', [DEBUG]), false);
      assert.equal(configureAndBuild(ciFolder, compiler, undefined, []), false);
    });
  }
});
