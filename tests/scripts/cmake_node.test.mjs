// The build's Node.js lookup (cmake/node.cmake) in a small CMake project of its own: the runtime
// runs on the machine's Node.js even when the tools' release in build/node/ comes first on the
// PATH, the tools on the first of the PATH; a cached path whose file is gone, and a runtime's Node.js
// cached from build/node/ by an older build, are looked up again when CMake configures once more.
import { spawnSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const modules = fileURLToPath(new URL('../../cmake', import.meta.url));

describe('the build\'s Node.js', () => {
  let source;
  let machine;
  let tools;
  let path;
  before(() => {
    source = mkdtempSync(join(tmpdir(), 'nuvari-cmake-node-'));
    writeFileSync(join(source, 'CMakeLists.txt'), [
      'cmake_minimum_required(VERSION 3.25)',
      'project(fixture NONE)',
      `list(APPEND CMAKE_MODULE_PATH ${modules})`,
      'include(node)',
      '',
    ].join('\n'));
    machine = join(source, 'machine/node');
    tools = join(source, 'build/node/tools/bin/node');
    path = `${join(source, 'build/node/tools/bin')}:${join(source, 'machine')}:${process.env.PATH}`;
  });
  after(() => rmSync(source, { recursive: true, force: true }));

  // A node program at `at` (a link into `target` when given, as the tools' links are).
  function program(at, target) {
    mkdirSync(join(at, '..'), { recursive: true });
    const file = target ?? at;
    mkdirSync(join(file, '..'), { recursive: true });
    writeFileSync(file, '#!/bin/sh\n');
    chmodSync(file, 0o755);
    if (target) symlinkSync(target, at);
  }
  function configure(...args) {
    const run = spawnSync('cmake', ['-S', source, '-B', join(source, 'build/dev'), ...args], { encoding: 'utf8', env: { ...process.env, PATH: path } });
    assert.equal(run.status, 0, run.stdout + run.stderr);
    const cache = readFileSync(join(source, 'build/dev/CMakeCache.txt'), 'utf8');
    const cached = (name) => cache.match(new RegExp(`^${name}:FILEPATH=(.*)$`, 'm'))?.[1];
    return { runtime: cached('NUVARI_NODE_EXECUTABLE'), tools: cached('NUVARI_TOOLS_NODE_EXECUTABLE') };
  }

  test('the runtime\'s is the machine\'s, the tools\' the first on the PATH, each found again once gone', () => {
    program(machine);
    program(tools, join(source, 'build/node/22.24.0/bin/node'));
    assert.deepEqual(configure(), { runtime: machine, tools });

    // The machine's Node.js became new enough: `make deps` removed the tools' folder.
    rmSync(join(source, 'build/node/tools'), { recursive: true });
    assert.deepEqual(configure(), { runtime: machine, tools: machine });

    // A build folder configured before the runtime's Node.js was told apart from the tools'.
    program(tools, join(source, 'build/node/22.24.0/bin/node'));
    assert.deepEqual(configure(`-DNUVARI_NODE_EXECUTABLE=${tools}`, `-DNUVARI_TOOLS_NODE_EXECUTABLE=${tools}`), { runtime: machine, tools });
  });
});
