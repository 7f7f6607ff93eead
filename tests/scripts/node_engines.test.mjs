// The reader of the Node.js ranges (scripts/lib/node_engines.sh), run as the shell and CMake run it,
// in a copy whose package.json files each case writes: the forms the build writes (a plain minimum,
// npm's caret, alternatives joined by ||) are understood, the tools' releases are those that the
// page's and the testbed's ranges allow together, and every other form is refused with a message
// that names the file and the range.
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import assert from 'node:assert/strict';

const repo = fileURLToPath(new URL('../..', import.meta.url));
const READER = 'scripts/lib/node_engines.sh';

describe('node_engines.sh', () => {
  let tree;
  before(() => {
    tree = mkdtempSync(join(tmpdir(), 'nuvari-node-engines-'));
    mkdirSync(join(tree, 'scripts/lib'), { recursive: true });
    copyFileSync(join(repo, READER), join(tree, READER));
  });
  after(() => rmSync(tree, { recursive: true, force: true }));

  // Writes each package's engines.node (`undefined`: a package.json without engines), among other
  // fields as npm writes them.
  function write(ranges) {
    for (const [name, range] of Object.entries(ranges)) {
      mkdirSync(join(tree, name), { recursive: true });
      const engines = range === undefined ? {} : { engines: { npm: '>=10', node: range } };
      writeFileSync(join(tree, name, 'package.json'), `${JSON.stringify({ name: `fixture-${name}`, version: '1.0.0', type: 'module', ...engines, dependencies: { a: '^1.0.0' } }, null, 2)}\n`);
    }
  }
  // The reader with an empty PATH, as CMake's lookup tests run it: it needs bash alone.
  const reader = (...args) => spawnSync('/bin/bash', [join(tree, READER), ...args], { encoding: 'utf8', env: { PATH: '' } });
  const allowed = (need, version) => {
    const run = reader('allows', need, version);
    assert.ok(run.status === 0 || run.status === 1, `allows ${need} ${version}: ${run.status} ${run.stderr}`);
    return run.status === 0;
  };

  const understood = [
    {
      name: 'a plain minimum of two parts',
      ranges: { page: '>=20.19', testbed: '>=20' },
      words: '20.19.0 or later',
      allows: ['20.19.0', '20.20.2', '22.24.0', '100.0.0'],
      refuses: ['20.18.3', '18.20.4', '19.9.0'],
    },
    {
      name: 'a plain minimum with spaces',
      ranges: { page: ' >= 18.19.1 ', testbed: '>=18' },
      words: '18.19.1 or later',
      allows: ['18.19.1', '18.20.4'],
      refuses: ['18.19.0'],
    },
    {
      name: 'Vite\'s own range, a caret and a minimum',
      ranges: { page: '^20.19.0 || >=22.12.0', testbed: '>=18' },
      words: '20.19.0 or a later 20.x, or 22.12.0 or later',
      allows: ['20.19.0', '20.20.2', '22.12.0', '23.1.0', '24.0.0'],
      refuses: ['18.20.4', '20.18.0', '21.7.3', '22.11.0'],
    },
    {
      name: 'a caret of one part',
      ranges: { page: '^22', testbed: '>=18' },
      words: '22.0.0 or a later 22.x',
      allows: ['22.0.0', '22.99.99'],
      refuses: ['21.99.99', '23.0.0'],
    },
    {
      name: 'alternatives that overlap or touch, joined',
      ranges: { page: '>=20.5 || ^20.0.0', testbed: '^20.19.0 || ^21.0.0' },
      words: '20.19.0 or later before 22.0.0',
      allows: ['20.19.0', '21.0.0', '21.9.9'],
      refuses: ['20.18.0', '22.0.0'],
    },
    {
      name: 'the page\'s and the testbed\'s ranges together',
      ranges: { page: '^20.19.0 || ^22.13.0 || >=24.0.0', testbed: '^22.11.0 || >=24.11.0' },
      words: '22.13.0 or a later 22.x, or 24.11.0 or later',
      allows: ['22.13.0', '22.24.0', '24.11.0', '25.0.0'],
      refuses: ['20.20.2', '22.12.0', '23.5.0', '24.10.0'],
    },
    {
      name: 'the order of the alternatives',
      ranges: { page: '>=24 || ^20.19', testbed: '>=18' },
      words: '20.19.0 or a later 20.x, or 24.0.0 or later',
      allows: ['20.19.0', '24.0.0'],
      refuses: ['22.0.0'],
    },
  ];
  for (const { name, ranges, words, allows, refuses } of understood) {
    test(`understands ${name}`, () => {
      write(ranges);
      const described = reader('describe', 'tools');
      assert.equal(described.status, 0, described.stderr);
      assert.equal(described.stdout, `${words}\n`);
      for (const version of allows) assert.equal(allowed('tools', version), true, `${version} is allowed by ${JSON.stringify(ranges)}`);
      for (const version of refuses) assert.equal(allowed('tools', version), false, `${version} is refused by ${JSON.stringify(ranges)}`);
    });
  }

  test('the runtime\'s releases are the MCP runtime\'s range alone', () => {
    write({ sidecar: '>=18.19', page: '>=22', testbed: '>=22' });
    assert.equal(reader('describe', 'runtime').stdout, '18.19.0 or later\n');
    assert.equal(allowed('runtime', '18.19.0'), true);
    assert.equal(allowed('runtime', '18.18.2'), false);
  });

  test('a version that is no plain release is not allowed', () => {
    write({ page: '>=18', testbed: '>=18' });
    for (const version of ['v20.19.0', '20.19', '23.0.0-pre', '20.19.0 ', '']) assert.equal(allowed('tools', version), false, JSON.stringify(version));
  });

  const refused = [
    ['a tilde', '~20.19.0'],
    ['an x-range', '20.x'],
    ['a bare version', '20.19.0'],
    ['a comparator set', '>=20.19.0 <23'],
    ['a greater-than', '>20'],
    ['any version', '*'],
    ['a caret of major 0', '^0.12.0'],
    ['four parts', '>=20.19.0.1'],
    ['an empty alternative', '>=20 ||'],
    ['an empty range', ''],
  ];
  for (const [name, range] of refused) {
    test(`refuses ${name}, naming the file and the range`, () => {
      write({ page: range, testbed: '>=18' });
      for (const args of [['describe', 'tools'], ['allows', 'tools', '22.24.0']]) {
        const run = reader(...args);
        assert.equal(run.status, 2, `${args.join(' ')}: ${run.stdout}`);
        assert.equal(run.stdout, '');
        assert.equal(run.stderr, `page/package.json: engines.node "${range}" is not a range the build reads; write alternatives of >=X.Y.Z or ^X.Y.Z (X above 0) joined by ||\n`);
      }
    });
  }

  test('refuses a package without a range, and ranges no release satisfies together', () => {
    write({ page: '>=20', testbed: undefined });
    assert.deepEqual(pick(reader('describe', 'tools')), { status: 2, stderr: 'testbed/package.json names no Node.js range (engines.node)\n' });
    write({ page: '^20.19.0', testbed: '>=22' });
    assert.deepEqual(pick(reader('describe', 'tools')), { status: 2, stderr: 'No Node.js release is allowed by the engines.node ranges of page/package.json ("^20.19.0") and testbed/package.json (">=22") together\n' });
    rmSync(join(tree, 'page/package.json'));
    assert.deepEqual(pick(reader('describe', 'tools')), { status: 2, stderr: 'page/package.json cannot be read for its engines.node\n' });
  });
  const pick = ({ status, stderr }) => ({ status, stderr });
});

test('the tools\' pinned release is one the tree\'s own ranges allow', () => {
  const pinned = readFileSync(join(repo, 'scripts/lib/node_binaries.sh'), 'utf8').match(/^NUVARI_TOOLS_NODE_VERSION=(\S+)$/m)[1];
  const run = spawnSync('/bin/bash', [join(repo, READER), 'allows', 'tools', pinned], { encoding: 'utf8' });
  assert.equal(run.status, 0, `Node.js ${pinned} (NUVARI_TOOLS_NODE_VERSION) is not allowed by the tools' ranges ${run.stderr}`);
});
