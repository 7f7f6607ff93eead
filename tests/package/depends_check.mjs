// Whether a package's Depends name the package of every library that its executable and modules
// link, checked where the package was made: on this machine for its own package, in the root of the
// other release for the one made there (tests/other_release/). `run(program, args)` runs a command
// there and answers its standard output; the paths it is given are the ones it sees.
import { openSync, readSync, closeSync, readdirSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';

// The regular files below `folder` (the package unpacked, as this machine sees it) that are ELF
// objects, by their path in the package.
export function elfFiles(folder) {
  const isElf = (file) => {
    const magic = Buffer.alloc(4);
    const descriptor = openSync(file, 'r');
    try {
      return readSync(descriptor, magic, 0, 4, 0) === 4 && magic.equals(Buffer.from('\x7fELF', 'latin1'));
    } finally {
      closeSync(descriptor);
    }
  };
  return readdirSync(folder, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile() && isElf(join(entry.parentPath ?? entry.path, entry.name)))
    .map((entry) => join(entry.parentPath ?? entry.path, entry.name).slice(folder.length))
    .sort();
}

// The names of the packages in a Depends field's value, each alternative's first.
export const dependsNames = (field) => new Set(field.split(',').map((item) => item.trim().split(/[\s(|]/)[0]).filter(Boolean));

// The package that holds `library`, or undefined. With a merged /usr, ldd and dpkg may name one file
// through /lib and /usr/lib apart.
function owningPackage(library, run) {
  const merged = join(run('realpath', [dirname(library)]).trim(), basename(library));
  for (const spelling of new Set([library, merged, merged.replace(/^\/usr\/lib\//, '/lib/')])) {
    try {
      // Debian 13's dpkg names a diverted path's diversion first ("diversion by libc6 from: …").
      const owner = run('dpkg', ['-S', spelling]).split('\n').find((line) => line.includes(': ') && !line.startsWith('diversion by '));
      if (owner) return owner.split(':')[0];
    } catch {
      // Not this spelling; try the next.
    }
  }
  return undefined;
}

// What is wrong with the Depends `depends` (dependsNames) of the package unpacked in `unpacked`
// (as `run` sees it) whose ELF objects are `elves` (elfFiles): one line for each object that links
// nothing, each library that does not resolve, that no package holds, or whose package Depends does
// not name. None, where the Depends are whole.
export function dependsFaults(unpacked, elves, depends, run) {
  const owners = new Map();
  const faults = [];
  for (const path of elves) {
    const file = join(unpacked, path);
    const needed = run('objdump', ['-p', file]).split('\n').map((line) => /^\s*NEEDED\s+(\S+)/.exec(line)?.[1]).filter(Boolean);
    if (needed.length === 0) faults.push(`${path} links nothing`);
    // "soname => /path (address)", or "/path (address)" for the dynamic loader.
    const resolved = new Map(run('ldd', [file]).split('\n')
      .map((line) => /^\s*(?:(\S+) => )?(\/\S+) \(0x/.exec(line)).filter(Boolean)
      .map((match) => [match[1] ?? basename(match[2]), match[2]]));
    for (const soname of needed) {
      const library = resolved.get(soname);
      if (!library) {
        faults.push(`${path}: ${soname} does not resolve`);
        continue;
      }
      if (!owners.has(library)) owners.set(library, owningPackage(library, run));
      const owner = owners.get(library);
      if (!owner) faults.push(`${path}: no package holds ${library}`);
      else if (!depends.has(owner)) faults.push(`${path} links ${soname} of ${owner}, which Depends does not name`);
    }
  }
  return faults;
}
