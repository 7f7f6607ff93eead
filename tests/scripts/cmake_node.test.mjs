// The build's Node.js lookup (cmake/node.cmake) in a small CMake project of its own, a copy of the
// tree's lookup and range reader with package.json files each case writes, and stand-in node
// programs that report a version: the runtime runs on the machine's Node.js even when the tools'
// release in build/node/ comes first on the PATH, the tools on the first of the PATH that the page's
// and the testbed's ranges allow (a plain minimum, npm's caret, alternatives joined by ||); a cached
// path whose file is gone or whose Node.js is no longer allowed, and a runtime's Node.js cached from
// build/node/ by an older build, are looked up again when CMake configures once more; a machine
// without a Node.js the runtime can run on stops the configure, saying what to install; and a range
// the reader cannot read stops it, saying why.
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = fileURLToPath(new URL('../..', import.meta.url));
// Named by their paths: the PATH of each configure holds only the stand-ins.
const [cmake, make] = execFileSync('sh', ['-c', 'command -v cmake make'], { encoding: 'utf8' }).trim().split('\n');
// CMake's messages, their lines joined again (CMake wraps them at spaces).
const RUNTIME_NEEDS = /The MCP runtime needs the machine's own Node\.js 18\.19\.0 or later on the PATH\. Install the archive's nodejs package: sudo apt-get install nodejs/;
const toolsNeed = (words) => new RegExp(`The build's tools need Node\\.js ${words.replaceAll('.', '\\.')}, first on the PATH or in \\S+/build/node/tools/bin, where \`make deps\` puts one when the machine's will not do`);
const TOOLS_NEED = toolsNeed('20.19.0 or later');
// The ranges of a project unless a case says otherwise: the runtime's, the page's and the testbed's.
const RANGES = { sidecar: '>=18.19', page: '>=20.19', testbed: '>=20' };

describe('the build\'s Node.js', () => {
  const sources = [];
  afterEach(() => {
    for (const source of sources.splice(0)) rmSync(source, { recursive: true, force: true });
  });

  // A project that includes its copy of cmake/node.cmake, with a machine's folder and an old one's on
  // its PATH (in that order, after the tools' folder, as the Makefile's PATH has them); configure()
  // runs CMake there without the system's own folders, which would find this machine's Node.js.
  function project(ranges = {}) {
    const source = mkdtempSync(join(tmpdir(), 'nuvari-cmake-node-'));
    sources.push(source);
    for (const file of ['cmake/node.cmake', 'scripts/lib/node_engines.sh']) {
      mkdirSync(join(source, file, '..'), { recursive: true });
      copyFileSync(join(repo, file), join(source, file));
    }
    writeFileSync(join(source, 'CMakeLists.txt'), [
      'cmake_minimum_required(VERSION 3.25)',
      'project(fixture NONE)',
      `list(APPEND CMAKE_MODULE_PATH ${join(source, 'cmake')})`,
      'include(node)',
      '',
    ].join('\n'));
    const toolsBin = join(source, 'build/node/tools/bin');
    const fixture = {
      machine: join(source, 'machine/node'),
      old: join(source, 'old/node'),
      tools: join(toolsBin, 'node'),
      toolsRelease: join(source, 'build/node/22.24.0/bin/node'),
      path: [toolsBin, join(source, 'machine'), join(source, 'old')].join(':'),
      // A node program at `at` that reports `version` (a link into `target` when given, as the
      // tools' links are); a program there already is replaced.
      program(at, version, target) {
        const file = target ?? at;
        mkdirSync(join(file, '..'), { recursive: true });
        writeFileSync(file, `#!/bin/sh\necho v${version}\n`);
        chmodSync(file, 0o755);
        if (target) {
          mkdirSync(join(at, '..'), { recursive: true });
          rmSync(at, { force: true });
          symlinkSync(target, at);
        }
      },
      // Writes each package's engines.node.
      engines(changes) {
        for (const [name, range] of Object.entries(changes)) {
          mkdirSync(join(source, name), { recursive: true });
          writeFileSync(join(source, name, 'package.json'), `${JSON.stringify({ name, engines: { node: range } }, null, 2)}\n`);
        }
      },
      removeTools() {
        rmSync(join(source, 'build/node/tools'), { recursive: true });
      },
      run(...args) {
        return spawnSync(cmake, ['-S', source, '-B', join(source, 'build/dev'), '-DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF', `-DCMAKE_MAKE_PROGRAM=${make}`, ...args], {
          encoding: 'utf8',
          env: { ...process.env, PATH: fixture.path },
        });
      },
      configure(...args) {
        const run = fixture.run(...args);
        assert.equal(run.status, 0, run.stdout + run.stderr);
        const cache = readFileSync(join(source, 'build/dev/CMakeCache.txt'), 'utf8');
        const cached = (name) => cache.match(new RegExp(`^${name}:FILEPATH=(.*)$`, 'm'))?.[1];
        return { runtime: cached('NUVARI_NODE_EXECUTABLE'), tools: cached('NUVARI_TOOLS_NODE_EXECUTABLE') };
      },
      refused(pattern) {
        const run = fixture.run();
        assert.notEqual(run.status, 0, run.stdout + run.stderr);
        const message = run.stderr.replace(/\s+/g, ' ');
        assert.match(message, pattern);
        return message;
      },
    };
    fixture.engines({ ...RANGES, ...ranges });
    return fixture;
  }

  test('the runtime\'s is the machine\'s, the tools\' the first on the PATH, each found again once gone', () => {
    const at = project();
    at.program(at.machine, '20.19.0');
    at.program(at.tools, '22.24.0', at.toolsRelease);
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.tools });

    // The machine's Node.js became new enough: `make deps` removed the tools' folder.
    at.removeTools();
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.machine });

    // A build folder configured before the runtime's Node.js was told apart from the tools'.
    at.program(at.tools, '22.24.0', at.toolsRelease);
    assert.deepEqual(at.configure(`-DNUVARI_NODE_EXECUTABLE=${at.tools}`, `-DNUVARI_TOOLS_NODE_EXECUTABLE=${at.tools}`), { runtime: at.machine, tools: at.tools });
  });

  test('a build folder whose tools ran on the machine\'s Node.js moves them to the tools\' release once the machine\'s is too old for them', () => {
    const at = project();
    at.program(at.machine, '22.12.0');
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.machine });

    // The machine's became Debian 12's: `make deps` put the tools' release in build/node/tools.
    at.program(at.machine, '18.19.0');
    at.program(at.tools, '22.24.0', at.toolsRelease);
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.tools });

    // Configured by hand, without the Makefile's PATH, the tools still find their release.
    at.path = at.path.split(':').slice(1).join(':');
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.tools });
  });

  test('the runtime skips a Node.js too old for it on the PATH for a later one', () => {
    const at = project();
    at.path = [join(at.old, '..'), join(at.machine, '..')].join(':');
    at.program(at.old, '18.18.2');
    at.program(at.machine, '20.19.0');
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.machine });
  });

  for (const { name, old, tools } of [
    { name: 'no Node.js at all' },
    { name: 'only a Node.js older than the runtime supports', old: '18.18.2' },
    { name: 'only the tools\' release, which is not the machine\'s', tools: true },
  ]) {
    test(`a machine with ${name} stops the configure, saying what the runtime needs and how to install it`, () => {
      const at = project();
      if (old) at.program(at.old, old);
      if (tools) at.program(at.tools, '22.24.0', at.toolsRelease);
      const stderr = at.refused(RUNTIME_NEEDS);
      if (old) assert.match(stderr, new RegExp(`${at.old} \\(v${old}\\)`));
    });
  }

  test('a build folder whose runtime\'s Node.js was replaced by one too old stops the configure', () => {
    const at = project();
    at.program(at.machine, '18.19.0');
    at.program(at.tools, '22.24.0', at.toolsRelease);
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.tools });

    at.program(at.machine, '18.13.0');
    at.refused(RUNTIME_NEEDS);
  });

  test('a machine whose Node.js is too old for the tools, without their release, stops the configure, saying where `make deps` puts it', () => {
    const at = project();
    at.program(at.machine, '18.20.4');
    const stderr = at.refused(TOOLS_NEED);
    assert.match(stderr, new RegExp(`${at.machine} \\(v18\\.20\\.4\\)`));
  });

  // Which machine's Node.js the tools run on, the tools' release beside it; none: the configure
  // stops, naming the releases the ranges allow in words.
  const VITE = '^20.19.0 || >=22.12.0';
  const VITE_WORDS = '20.19.0 or a later 20.x, or 22.12.0 or later';
  for (const { name, ranges, machine, tools, words } of [
    { name: 'Vite\'s range turns down Debian 12\'s Node.js', ranges: { page: VITE }, machine: '18.20.4', words: VITE_WORDS },
    { name: 'Vite\'s range turns down a 20 before 20.19', ranges: { page: VITE }, machine: '20.18.0', words: VITE_WORDS },
    { name: 'Vite\'s range turns down a 21', ranges: { page: VITE }, machine: '21.7.3', words: VITE_WORDS },
    { name: 'Vite\'s range allows a later 20', ranges: { page: VITE }, machine: '20.20.2', tools: 'machine' },
    { name: 'Vite\'s range allows 22.12', ranges: { page: VITE }, machine: '22.12.0', tools: 'machine' },
    { name: 'the testbed\'s range counts as the page\'s does', ranges: { testbed: '^22.11.0 || >=24.11.0' }, machine: '20.20.2', words: '22.11.0 or a later 22.x, or 24.11.0 or later' },
    { name: 'a machine\'s Node.js that both ranges allow', ranges: { testbed: '^22.11.0 || >=24.11.0' }, machine: '24.11.0', tools: 'machine' },
  ]) {
    test(`the tools' Node.js: ${name}`, () => {
      const at = project(ranges);
      at.program(at.machine, machine);
      if (!tools) {
        const stderr = at.refused(toolsNeed(words));
        assert.match(stderr, new RegExp(`${at.machine} \\(v${machine.replaceAll('.', '\\.')}\\)`));
        // The tools' release beside it is the one they run on.
        at.program(at.tools, '22.24.0', at.toolsRelease);
        assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.tools });
      } else {
        assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.machine });
      }
    });
  }

  test('a range raised in a configured build folder moves the tools from the machine\'s Node.js to their release', () => {
    const at = project();
    at.program(at.machine, '20.20.2');
    at.program(at.tools, '22.24.0', at.toolsRelease);
    at.removeTools();
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.machine });

    at.engines({ testbed: '>=22' });
    at.program(at.tools, '22.24.0', at.toolsRelease);
    assert.deepEqual(at.configure(), { runtime: at.machine, tools: at.tools });
  });

  for (const [name, ranges, problem] of [
    ['a tools\' range in a form the reader does not read', { page: '~20.19.0' }, 'page/package.json: engines.node "~20.19.0" is not a range the build reads'],
    ['a runtime\'s range in a form the reader does not read', { sidecar: '>=18.19.0 <23' }, 'sidecar/package.json: engines.node ">=18.19.0 <23" is not a range the build reads'],
    ['tools\' ranges that allow nothing together', { page: '^20.19.0', testbed: '>=22' }, 'No Node.js release is allowed by the engines.node ranges of page/package.json ("^20.19.0") and testbed/package.json (">=22") together'],
  ]) {
    test(`${name} stops the configure, saying why`, () => {
      const at = project(ranges);
      at.program(at.machine, '22.24.0');
      const stderr = at.refused(/The Node\.js the build needs cannot be told: /);
      assert.ok(stderr.includes(problem), stderr);
    });
  }
});
