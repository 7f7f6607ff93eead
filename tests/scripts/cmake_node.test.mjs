// The build's Node.js lookup (cmake/node.cmake) in a small CMake project of its own, with stand-in
// node programs that report a version: the runtime runs on the machine's Node.js even when the
// tools' release in build/node/ comes first on the PATH, the tools on the first of the PATH new
// enough for them; a cached path whose file is gone or whose Node.js is now too old, and a runtime's
// Node.js cached from build/node/ by an older build, are looked up again when CMake configures once
// more; and a machine without a Node.js the runtime can run on stops the configure, saying what to
// install.
import { execFileSync, spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const modules = fileURLToPath(new URL('../../cmake', import.meta.url));
// Named by their paths: the PATH of each configure holds only the stand-ins.
const [cmake, make] = execFileSync('sh', ['-c', 'command -v cmake make'], { encoding: 'utf8' }).trim().split('\n');
// CMake's messages, their lines joined again (CMake wraps them at spaces).
const RUNTIME_NEEDS = /The MCP runtime needs the machine's own Node\.js 18\.19 or later on the PATH\. Install the archive's nodejs package: sudo apt-get install nodejs/;
const TOOLS_NEED = /The build's tools need Node\.js 20\.19 or later, first on the PATH or in \S+\/build\/node\/tools\/bin, where `make deps` puts one/;

describe('the build\'s Node.js', () => {
  const sources = [];
  afterEach(() => {
    for (const source of sources.splice(0)) rmSync(source, { recursive: true, force: true });
  });

  // A project that includes cmake/node.cmake, with a machine's folder and an old one's on its PATH
  // (in that order, after the tools' folder, as the Makefile's PATH has them); configure() runs
  // CMake there without the system's own folders, which would find this machine's Node.js.
  function project() {
    const source = mkdtempSync(join(tmpdir(), 'nuvari-cmake-node-'));
    sources.push(source);
    writeFileSync(join(source, 'CMakeLists.txt'), [
      'cmake_minimum_required(VERSION 3.25)',
      'project(fixture NONE)',
      `list(APPEND CMAKE_MODULE_PATH ${modules})`,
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
});
