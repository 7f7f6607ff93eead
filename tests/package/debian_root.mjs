// Clean Debian roots: the releases a package is made on and installed into, what mmdebstrap makes a
// root from, the name of its cached tarball, and how commands run in an unpacked root. The tarball's
// name holds a hash of its recipe, so that a change of its options, sources or packages makes a new
// root instead of reusing the one a machine has kept.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import { existsSync, mkdirSync, readFileSync, renameSync, rmSync } from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';

// The releases the package is proved on, by their code name (VERSION_CODENAME in os-release), with
// the major version of the Node.js each archive has.
export const DEBIAN_RELEASES = Object.freeze({
  bookworm: Object.freeze({ version: 12, node: 18 }),
  trixie: Object.freeze({ version: 13, node: 20 }),
});

// The recipe of a clean root of `codename`, with `include` besides the variant's own packages: the
// release with its updates and security updates, from Debian's archive.
export function debianRoot(codename, include = []) {
  if (!Object.hasOwn(DEBIAN_RELEASES, codename)) throw new Error(`no Debian root is known for the release ${codename}`);
  return Object.freeze({
    suite: codename,
    options: ['--variant=apt', '--skip=cleanup/apt/lists'],
    include,
    sources: [
      `deb http://deb.debian.org/debian ${codename} main`,
      `deb http://deb.debian.org/debian ${codename}-updates main`,
      `deb http://deb.debian.org/debian-security ${codename}-security main`,
    ],
  });
}

// Where a machine's os-release is: /etc/os-release, else /usr/lib/os-release (os-release(5)).
export const OS_RELEASE_FILES = Object.freeze(['/etc/os-release', '/usr/lib/os-release']);

// The fields of an os-release file's text: KEY=value lines, a value bare, in '…', or in "…" with the
// shell's backslash escapes of $ " \ and `; blank lines, comments and other lines are passed over.
function osReleaseFields(text) {
  const fields = Object.create(null);
  for (const line of text.split('\n')) {
    const match = line.trim().match(/^([A-Za-z0-9_]+)=(?:"((?:[^"\\]|\\.)*)"|'([^']*)'|([^"'\s]*))$/);
    if (!match) continue;
    const [, key, double, single, bare] = match;
    fields[key] = double !== undefined ? double.replace(/\\([$"\\`])/g, '$1') : single ?? bare;
  }
  return fields;
}

// The release the machine's os-release names: the first of `files` that is there; one of
// DEBIAN_RELEASES, any other fails, naming what the file holds and the releases known.
export function releaseOf(files = OS_RELEASE_FILES) {
  const file = files.find((candidate) => existsSync(candidate));
  if (!file) throw new Error(`no os-release file: none of ${files.join(', ')} is there`);
  const fields = osReleaseFields(readFileSync(file, 'utf8'));
  const codename = fields.VERSION_CODENAME ?? '';
  if (fields.ID === 'debian' && Object.hasOwn(DEBIAN_RELEASES, codename)) return codename;
  const known = Object.entries(DEBIAN_RELEASES).map(([name, { version }]) => `Debian ${version} (${name})`).join(' and ');
  const named = ['ID', 'VERSION_ID', 'VERSION_CODENAME'].map((key) => (key in fields ? `${key}=${fields[key]}` : `no ${key}`)).join(', ');
  const pretty = fields.PRETTY_NAME ? ` (${fields.PRETTY_NAME})` : '';
  throw new Error(`${file} has ${named}${pretty}: the package is installed into a clean root of ${known} alone`);
}

// The user's cache folder for roots of `codename`: $XDG_CACHE_HOME or ~/.cache, nuvari/debian-N/.
export function rootCache(codename) {
  return join(process.env.XDG_CACHE_HOME || join(homedir(), '.cache'), 'nuvari', `debian-${DEBIAN_RELEASES[codename].version}`);
}

// apt's downloads into the roots whose cache is `cache`: the folder, which every run on this machine
// (another clone's too) shares; `bind`, the folder bound to apt's place for them in a root
// (inRootArgs); and `holding`, the command before another's that holds their lock while that one
// runs, and which becomes that command (no process stands between a caller's kill and it): an install
// holds it, so that a second run waits for the first instead of failing on apt's own lock of the
// folder.
export function rootDownloads(cache) {
  const folder = join(cache, 'apt-archives');
  return Object.freeze({
    folder,
    bind: Object.freeze([folder, '/var/cache/apt/archives']),
    holding: Object.freeze(['flock', '--no-fork', join(cache, 'apt-archives.lock')]),
  });
}

// The time since `started` (a performance.now()), in seconds.
export const secondsSince = (started) => `${((performance.now() - started) / 1000).toFixed(1)} s`;

// mmdebstrap's arguments that write the root of `recipe` as a tarball to `output`.
export function mmdebstrapArgs(recipe, output) {
  const include = recipe.include.length > 0 ? [`--include=${recipe.include.join(',')}`] : [];
  return ['--quiet', ...recipe.options, ...include, '--format=tar', recipe.suite, output, ...recipe.sources];
}

// Writes the root of `recipe` as a tarball to `output` with mmdebstrap (found on PATH). As root,
// mmdebstrap mounts /proc, /sys, /dev/pts and /dev/shm in the root it makes: it runs in a mount
// namespace of its own, so that no other process (another test's among them) sees those mounts,
// and they end with it however it ends.
export async function makeRootTarball(recipe, output) {
  const child = spawn('unshare', ['--mount', '--propagation', 'private', '--', 'mmdebstrap', ...mmdebstrapArgs(recipe, output)], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
  const [code, signal] = await once(child, 'close');
  if (code !== 0) throw new Error(`mmdebstrap failed (${signal ?? `exit status ${code}`})`);
}

// The cached tarball's file name for `recipe`: root-HASH.tar.
export function rootTarballName(recipe) {
  const made = JSON.stringify(mmdebstrapArgs(recipe, ''));
  return `root-${createHash('sha256').update(made).digest('hex').slice(0, 16)}.tar`;
}

// The tarball of `recipe` in `cache`, made by mmdebstrap when it is not there: written aside under a
// name of this process's own and renamed, so that an interrupted run leaves none and two runs making
// it at once never write one file. Answers its path, and whether it was made now.
export async function ensureRootTarball(recipe, cache) {
  const tarball = join(cache, rootTarballName(recipe));
  if (existsSync(tarball)) return { tarball, made: false };
  mkdirSync(cache, { recursive: true });
  const partial = `${tarball}.${process.pid}.partial`;
  rmSync(partial, { force: true });
  await makeRootTarball(recipe, partial);
  renameSync(partial, tarball);
  return { tarball, made: true };
}

// Unpacks `tarball` into the folder `root`, with the machine's name servers, and dpkg told that the
// root is thrown away after the test, so that it needs no fsync after every file it unpacks.
export function unpackRoot(tarball, root) {
  mkdirSync(root, { recursive: true });
  execFileSync('tar', ['--numeric-owner', '-xpf', tarball, '-C', root]);
  execFileSync('cp', ['--dereference', '/etc/resolv.conf', join(root, 'etc/resolv.conf')]);
  execFileSync('sh', ['-c', 'echo force-unsafe-io >"$1"', 'sh', join(root, 'etc/dpkg/dpkg.cfg.d/unsafe-io')]);
}

// The arguments of unshare that run `command` in `root` in a mount namespace of its own, the root a
// mount point of its own there (as a machine's / is, which the tests that mount in namespaces of
// their own expect), with /proc, /dev (and what is mounted below it) and /sys, and each [from, to]
// of `binds`: a folder of the machine's bound to `to` in the root (apt's downloads, caches). The
// command runs as `user` (a uid, its own group alone; root's by default), with `env` all of its
// environment. It runs in a process namespace of its own too, whose first process unshare's end
// kills (a parent-death signal, kept across the change of account): a kill of unshare ends
// everything the command started, and with it their hold of its output.
export function inRootArgs(root, command, { binds = [], user = 0, env = [] } = {}) {
  const asUser = user === 0 ? [] : ['setpriv', `--reuid=${user}`, `--regid=${user}`, '--clear-groups', '--pdeathsig', 'keep'];
  const mounts = [
    'set -e',
    'root=$1; shift',
    'mount --bind "$root" "$root"',
    'mount -t proc proc "$root/proc"',
    'mount --rbind /dev "$root/dev"',
    'mount --rbind /sys "$root/sys"',
    'while [ "$1" != -- ]; do mkdir -p "$root$2"; mount --bind "$1" "$root$2"; shift 2; done; shift',
    'exec chroot "$root" "$@"',
  ].join('\n');
  return ['--mount', '--pid', '--kill-child', '--propagation', 'private', '--', 'sh', '-c', mounts, 'sh', root, ...binds.flat(), '--',
    ...asUser, '/usr/bin/env', '-i', ...env, ...command];
}

// The environment of root's commands in a root.
export const ROOT_ENV = Object.freeze(['PATH=/usr/sbin:/usr/bin:/sbin:/bin', 'HOME=/root', 'DEBIAN_FRONTEND=noninteractive']);
