// On a Node.js older than 18.19 the runtime, and the launcher of a per-user copy
// (packaging/nuvari-node), end at once with one line naming the release found and the one
// needed. The older release is a stand-in: a `node` script that runs the Node.js under test with
// a preload that makes it report another version, to --version as to process.versions.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { unsupportedNode } from '../src/node_version.mjs';
import { BUNDLE, READY_PREFIX, RUNTIME_NODE, SIDECAR_ROOT, WAIT_MS, withTimeout } from './harness.mjs';

const LAUNCHER = join(SIDECAR_ROOT, '../packaging/nuvari-node');
const RUNTIME_LINE = (found) => `[WARN] mcp-runtime: the nuvari MCP runtime needs Node.js 18.19 or later; found ${found}`;
const LAUNCHER_LINE = (found, node) => `nuvari-node: the nuvari MCP runtime needs Node.js 18.19 or later; found ${found} (${node})`;

let folder;

// A `node` that reports version; its path.
function standInNode(version) {
  const home = mkdtempSync(join(folder, `node-${version}-`));
  const preload = join(home, 'version.cjs');
  writeFileSync(
    preload,
    `const version = ${JSON.stringify(version)};
Object.defineProperty(process, 'versions', { value: Object.freeze({ ...process.versions, node: version }), enumerable: true, configurable: true });
Object.defineProperty(process, 'version', { value: 'v' + version, enumerable: true, configurable: true });
`,
  );
  const node = join(home, 'node');
  writeFileSync(
    node,
    `#!/bin/sh
if [ "$1" = --version ]; then exec '${RUNTIME_NODE}' --require '${preload}' -p '"v" + process.versions.node'; fi
exec '${RUNTIME_NODE}' --require '${preload}' "$@"
`,
    { mode: 0o755 },
  );
  return node;
}

// The launcher as a per-user copy installs it, starting node instead of /usr/bin/node.
function launcherFor(node) {
  const launcher = join(mkdtempSync(join(folder, 'launcher-')), 'nuvari-node');
  const text = readFileSync(LAUNCHER, 'utf8');
  assert.ok(text.includes('\nnode=/usr/bin/node\n'));
  writeFileSync(launcher, text.replace('\nnode=/usr/bin/node\n', `\nnode='${node}'\n`), { mode: 0o755 });
  return launcher;
}

// Starts program with args in HTTP mode; resolves once it exits, or once it is ready (then it
// is stopped), with its exit code and its standard error's lines.
function runInHttpMode(program, args) {
  const home = mkdtempSync(join(folder, 'home-'));
  const child = spawn(program, args, {
    env: { PATH: process.env.PATH, HOME: home, NUVARI_MCP_HTTP_SERVER: '1', NUVARI_MCP_HTTP_PORT: '0' },
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  let ready = false;
  child.stderr.on('data', (chunk) => {
    stderr += chunk;
    if (!ready && stderr.includes(READY_PREFIX)) {
      ready = true;
      child.stdin.end();
    }
  });
  return withTimeout(
    new Promise((resolve) => child.once('close', (code) => resolve({ code, ready, lines: stderr.split('\n').filter(Boolean) }))),
    WAIT_MS,
    `${program} to end`,
  );
}

describe('an older Node.js', () => {
  before(() => {
    folder = mkdtempSync(join(tmpdir(), 'nuvari-node-version-test-'));
  });
  after(() => rmSync(folder, { recursive: true, force: true }));

  for (const version of ['18.18.2', '18.13.0', '16.20.2']) {
    it(`ends the runtime on ${version} with one line and a non-zero exit`, async () => {
      const result = await runInHttpMode(standInNode(version), [BUNDLE]);
      assert.deepEqual(result, { code: 1, ready: false, lines: [RUNTIME_LINE(version)] });
    });

    it(`ends the launcher on ${version} with one line and a non-zero exit, before the runtime starts`, async () => {
      const node = standInNode(version);
      const result = await runInHttpMode(launcherFor(node), [BUNDLE]);
      assert.deepEqual(result, { code: 1, ready: false, lines: [LAUNCHER_LINE(version, node)] });
    });
  }

  for (const version of ['18.19.0', '19.0.0', '20.0.0']) {
    it(`lets the launcher start the runtime on ${version}`, async () => {
      const result = await runInHttpMode(launcherFor(standInNode(version)), [BUNDLE]);
      assert.equal(result.ready, true, result.lines.join('\n'));
      assert.equal(result.code, 0);
    });
  }

  it('ends the launcher with code 127 when its Node.js is missing', async () => {
    const missing = join(folder, 'no-such-node');
    const result = await runInHttpMode(launcherFor(missing), [BUNDLE]);
    assert.deepEqual(result, {
      code: 127,
      ready: false,
      lines: [`nuvari-node: ${missing} is missing: the MCP runtime needs Node.js 18.19 or later (the nodejs package)`],
    });
  });

  it('tells an old release from a supported one', () => {
    for (const version of ['18.19.0', '18.19.1', '18.20.4', '19.0.0', '20.0.0', '22.11.0', '100.0.0']) assert.equal(unsupportedNode(version), null, version);
    for (const version of ['18.18.2', '18.0.0', '17.9.1', '16.20.2', '12.22.9', '0.10.48', 'nonsense']) {
      assert.equal(unsupportedNode(version), `the nuvari MCP runtime needs Node.js 18.19 or later; found ${version}`, version);
    }
  });
});
