// The check of a package's Depends against what its ELF objects link (depends_check.mjs), on a
// package unpacked from pieces of this machine: Debian's own sqlite3 program, whose package's Depends
// are whole (dpkg-shlibdeps made them), beside a library of its own, a link and a file that is no ELF
// object.
import { execFileSync, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, mkdtempSync, rmSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dependsFaults, dependsNames, elfFiles } from './depends_check.mjs';

const PROGRAM = '/usr/bin/sqlite3';
const onThisMachine = (program, args) => execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
const packageOf = (path) => onThisMachine('dpkg', ['-S', path]).split(':')[0];

test('the Depends of a package name the package of every library its ELF objects link, and each fault is named', {
  skip: spawnSync('dpkg', ['-S', PROGRAM]).status !== 0 && `needs Debian's sqlite3 (${PROGRAM})`,
}, () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-depends-'));
  try {
    mkdirSync(join(folder, 'opt/tool/bin'), { recursive: true });
    mkdirSync(join(folder, 'opt/tool/lib'), { recursive: true });
    mkdirSync(join(folder, 'usr/bin'), { recursive: true });
    copyFileSync(PROGRAM, join(folder, 'opt/tool/bin/tool'));
    // A library of the package's own, no package's on this machine, that links what the program does.
    const library = onThisMachine('ldd', [PROGRAM]).match(/libsqlite3\.so\S* => (\S+)/)[1];
    copyFileSync(library, join(folder, 'opt/tool/lib/libown.so'));
    writeFileSync(join(folder, 'opt/tool/README'), 'no ELF object\n');
    symlinkSync('/opt/tool/bin/tool', join(folder, 'usr/bin/tool'));
    assert.deepEqual(elfFiles(folder), ['/opt/tool/bin/tool', '/opt/tool/lib/libown.so']);

    const own = dependsNames(onThisMachine('dpkg-query', ['-W', '-f', '${Depends}', packageOf(PROGRAM)]));
    const sqlite = [...own].find((name) => name.startsWith('libsqlite3'));
    assert.ok(sqlite, `sqlite3's Depends name SQLite's library: ${[...own].join(', ')}`);
    const without = new Set([...own].filter((name) => name !== sqlite));
    const soname = onThisMachine('objdump', ['-p', PROGRAM]).match(/NEEDED\s+(libsqlite3\S*)/)[1];
    const rows = [
      { what: 'the package\'s own Depends', elves: ['/opt/tool/bin/tool'], depends: own, faults: [] },
      { what: 'Depends without one', elves: ['/opt/tool/bin/tool'], depends: without,
        faults: [`/opt/tool/bin/tool links ${soname} of ${sqlite}, which Depends does not name`] },
      { what: 'a program that links a library of its own', elves: ['/opt/tool/bin/tool'], depends: own, own: true,
        faults: [`/opt/tool/bin/tool: no package holds ${join(folder, 'opt/tool/lib', soname)}`] },
    ];
    for (const row of rows) {
      // The program finds the package's own library first where its library path says so.
      const run = row.own
        ? (program, args) => execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'], env: { ...process.env, LD_LIBRARY_PATH: join(folder, 'opt/tool/lib') } })
        : onThisMachine;
      if (row.own) copyFileSync(library, join(folder, 'opt/tool/lib', soname));
      assert.deepEqual(dependsFaults(folder, row.elves, row.depends, run), row.faults, row.what);
    }
    assert.deepEqual(dependsNames('libc6 (>= 2.34), nodejs (>= 18.19), libgtk-3-0 | libgtk-4-1, '), new Set(['libc6', 'nodejs', 'libgtk-3-0']));
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});
