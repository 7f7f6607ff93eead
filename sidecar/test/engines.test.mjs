// Every package bundled into the runtime admits the oldest Node.js the runtime declares it runs on
// (package.json's engines): a lock refresh must not bring in a release that needs a later one, as
// @hono/node-server 2 (Node.js 20), which carries every HTTP-mode request, would.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, it } from 'node:test';
import { build } from 'esbuild';
import { SIDECAR_ROOT } from './harness.mjs';

const readJson = (path) => JSON.parse(readFileSync(path, 'utf8'));

function parseVersion(text) {
  const match = /^v?(\d+|[xX*])(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?$/.exec(text);
  if (!match) throw new Error(`unsupported version "${text}"`);
  return match.slice(1).map((part) => (part === undefined || /[xX*]/.test(part) ? null : Number(part)));
}

// Compares the first length parts of two versions.
function compare(a, b, length = 3) {
  for (let i = 0; i < length; i += 1) if (a[i] !== b[i]) return a[i] - b[i];
  return 0;
}

// Whether version (three numbers) satisfies one comparator of an npm range: >=, >, <=, <, =, ^, ~
// or a bare (possibly partial or x) version. Other forms throw, so that the test is extended
// rather than passing them unchecked.
function satisfiesComparator(version, comparator) {
  const [, operator, text] = /^(>=|<=|>|<|=|\^|~)?(.+)$/.exec(comparator);
  const parts = parseVersion(text);
  const floor = parts.map((part) => part ?? 0);
  const given = parts.filter((part) => part !== null).length;
  switch (operator) {
    case '>=':
      return compare(version, floor) >= 0;
    case '>':
      return compare(version, floor, given) > 0;
    case '<':
      return compare(version, floor) < 0;
    case '<=':
      return compare(version, floor, given) <= 0;
    case '^': {
      const bump = floor[0] !== 0 || given === 1 ? 0 : floor[1] !== 0 || given === 2 ? 1 : 2;
      return compare(version, floor) >= 0 && version[bump] === floor[bump] && version.slice(0, bump).every((part, i) => part === floor[i]);
    }
    case '~':
      return compare(version, floor) >= 0 && version[0] === floor[0] && (given === 1 || version[1] === floor[1]);
    default:
      return parts.every((part, i) => part === null || part === version[i]);
  }
}

export function satisfies(versionText, range) {
  const version = parseVersion(versionText);
  return range.split('||').some((alternative) => {
    const comparators = alternative.trim().replace(/(>=|<=|>|<|=|\^|~)\s+/g, '$1').split(/\s+/).filter(Boolean);
    if (comparators.includes('-')) throw new Error(`unsupported range "${range}"`);
    return comparators.every((comparator) => satisfiesComparator(version, comparator));
  });
}

// The packages whose code is in the bundle, by their folders under the runtime's root.
async function bundledPackages() {
  const { metafile } = await build({
    absWorkingDir: SIDECAR_ROOT,
    entryPoints: ['src/main.mjs'],
    outfile: 'engines-check.mjs',
    bundle: true,
    write: false,
    metafile: true,
    platform: 'node',
    format: 'esm',
    target: 'node18',
    define: { NUVARI_TEST_HOOKS: 'false' },
    logLevel: 'silent',
  });
  const folders = new Set();
  for (const input of Object.keys(metafile.inputs)) {
    const match = /^(.*node_modules\/(?:@[^/]+\/)?[^/]+)\//.exec(input);
    if (match) folders.add(match[1]);
  }
  return [...folders].sort();
}

describe('Node.js releases', () => {
  const declared = readJson(join(SIDECAR_ROOT, 'package.json')).engines.node;
  const oldest = /^>=\s*(\d+\.\d+(?:\.\d+)?)$/.exec(declared)?.[1];

  it('the runtime declares its oldest Node.js as a lower bound', () => {
    assert.ok(oldest, `engines.node is "${declared}"`);
    assert.ok(satisfies('18.19.0', declared), 'Node.js 18.19 (Debian 12, Ubuntu 24.04) stays supported');
  });

  it('every bundled package admits the oldest Node.js the runtime declares', async () => {
    const version = oldest.split('.').length === 2 ? `${oldest}.0` : oldest;
    const packages = await bundledPackages();
    assert.ok(packages.some((folder) => folder.endsWith('node_modules/@hono/node-server')), `@hono/node-server is bundled: ${packages.join(', ')}`);
    const refusing = packages
      .map((folder) => ({ folder, engines: readJson(join(SIDECAR_ROOT, folder, 'package.json')).engines?.node }))
      .filter(({ engines }) => engines !== undefined && !satisfies(version, engines))
      .map(({ folder, engines }) => `${folder} (${engines})`);
    assert.deepEqual(refusing, [], `packages that need a Node.js later than ${version}`);
  });

  it('reads npm ranges as npm does', () => {
    const cases = [
      ['18.19.0', '>=18', true],
      ['18.19.0', '>= 0.6', true],
      ['18.19.0', '>=18.14.1', true],
      ['18.19.0', '>=20', false],
      ['18.19.0', '>=20.18.1', false],
      ['18.19.0', '^14.18.0 || >=16.0.0', true],
      ['18.19.0', '^20 || ^22', false],
      ['18.19.0', '^18.19', true],
      ['18.19.0', '~18.20.0', false],
      ['18.19.0', '18.x', true],
      ['18.19.0', '*', true],
      ['18.19.0', '>=16 <18', false],
      ['18.19.0', '>18', false],
      ['18.19.0', '>18.18', true],
    ];
    for (const [version, range, expected] of cases) assert.equal(satisfies(version, range), expected, `${version} in ${range}`);
  });
});
