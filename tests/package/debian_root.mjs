// Clean Debian roots: the releases a package is made on and installed into, what mmdebstrap makes a
// root from, the name of its cached tarball, where a root is unpacked, and how commands run in it.
// The tarball's name holds a hash of its recipe, so that a change of its options, sources or
// packages makes a new root instead of reusing the one a machine has kept; the tarball it replaces
// goes once the new one is made.
import { execFileSync, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { once } from 'node:events';
import {
  chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, renameSync, rmSync, statfsSync, writeFileSync,
} from 'node:fs';
import { homedir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

// The releases the package is proved on, by their code name (VERSION_CODENAME in os-release), with
// the major version of the Node.js each archive has.
export const DEBIAN_RELEASES = Object.freeze({
  bookworm: Object.freeze({ version: 12, node: 18 }),
  trixie: Object.freeze({ version: 13, node: 20 }),
});

// The recipe of a clean root of `codename`: the variant's own packages and make, where a new user
// begins a clone's build (the package is installed there too: make needs nothing but libc6, which
// the root has already, so the package still gets its Depends alone, and one tarball serves both),
// the release with its updates and security updates, from Debian's archive. Its `name` names its
// tarball and the lock under which the tarball is made.
export function debianRoot(codename) {
  if (!Object.hasOwn(DEBIAN_RELEASES, codename)) throw new Error(`no Debian root is known for the release ${codename}`);
  return Object.freeze({
    name: 'root',
    suite: codename,
    options: ['--variant=apt', '--skip=cleanup/apt/lists'],
    include: Object.freeze(['make']),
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

// The release of DEBIAN_RELEASES that `codename` is not.
export const otherRelease = (codename) => Object.keys(DEBIAN_RELEASES).find((other) => other !== codename);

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

// The environment variables of the machine's proxy, which apt, npm and Node.js's fetch read.
const PROXY_VARIABLES = ['http_proxy', 'https_proxy', 'ftp_proxy', 'all_proxy', 'no_proxy'].flatMap((name) => [name, name.toUpperCase()]);
// The name of the apt configuration file of the machine's proxy in a root.
const PROXY_CONF = 'nuvari-machine-proxy';
// The file of the proxy's variables in a root, which root's commands there read (inRootArgs): their
// values may hold a password, so they are never on a command line, which every account may read
// and a failed command's error repeats, and no other account may read the file.
const PROXY_ENV = '/etc/nuvari-machine-proxy.env';

// The machine's proxy, which the roots reach Debian's archive and the npm registry through: `env`,
// the proxy variables of this process's environment (NAME=value, for a root's env -i), and `apt`,
// the lines of the machine's apt configuration (apt-config, which APT_CONFIG points elsewhere) that
// set Acquire::*::Proxy, for the whole archive or per host. `names` are the settings, for messages:
// their values may hold a password.
export function machineProxy(environment = process.env) {
  const env = PROXY_VARIABLES.filter((name) => environment[name]).map((name) => `${name}=${environment[name]}`);
  const dump = execFileSync('apt-config', ['dump'], { encoding: 'utf8', env: { ...environment } });
  const apt = dump.split('\n').filter((line) => /^Acquire::[^:\s]+::Proxy(?:::\S+)? "/.test(line));
  const names = [...env.map((setting) => setting.split('=')[0]), ...apt.map((line) => line.split(' ')[0])];
  return Object.freeze({ env, apt, names });
}

// What a failed fetch of a root says of the proxy it went through.
export function proxyHint(proxy) {
  return proxy.names.length > 0
    ? `the root went through the machine's proxy (${proxy.names.join(', ')})`
    : 'the root went through no proxy: where this machine reaches Debian\'s archive through one, set it in http_proxy or https_proxy'
      + ' or apt\'s Acquire::http::Proxy';
}

const proxyConfText = (proxy) => proxy.apt.map((line) => `${line}\n`).join('');

const shellQuoted = (text) => `'${text.replaceAll("'", "'\\''")}'`;
const proxyEnvText = (proxy) => proxy.env.map((setting) => {
  const at = setting.indexOf('=');
  return `export ${setting.slice(0, at)}=${shellQuoted(setting.slice(at + 1))}\n`;
}).join('');

// Writes the apt lines of `proxy` into the root `root` as a file of its apt configuration, and its
// variables as the file that root's commands there read, each root's alone.
export function writeProxyConf(root, proxy) {
  const folder = join(root, 'etc/apt/apt.conf.d');
  mkdirSync(folder, { recursive: true });
  for (const [path, text] of [[join(folder, PROXY_CONF), proxyConfText(proxy)], [join(root, PROXY_ENV), proxyEnvText(proxy)]]) {
    writeFileSync(path, text, { mode: 0o600 });
    chmodSync(path, 0o600);
  }
}

// mmdebstrap's arguments that write the root of `recipe` as a tarball to `output`.
export function mmdebstrapArgs(recipe, output) {
  return ['--quiet', ...recipe.options, `--include=${recipe.include.join(',')}`, '--format=tar', recipe.suite, output, ...recipe.sources];
}

// The temporary folder on disk, for what must not fill RAM where /tmp is a tmpfs (Debian 13 mounts
// one of half the RAM): NUVARI_DISK_TMPDIR, the run's own folder there (scripts/lib/run_folder.sh),
// else /var/tmp, which Debian keeps on disk across reboots.
export const diskTmpdir = () => process.env.NUVARI_DISK_TMPDIR || '/var/tmp';

const GB = 1e9;
// A new folder for `what` in the temporary folder on disk, named PREFIX…, once that has `bytes` free:
// else an error that names the room needed and where.
export function scratchOnDisk(prefix, bytes, what) {
  const base = diskTmpdir();
  const { bavail, bsize } = statfsSync(base);
  const free = bavail * bsize;
  if (free < bytes) {
    throw new Error(`${what} needs ${(bytes / GB).toFixed(1)} GB free in ${base}, which has ${(free / GB).toFixed(1)} GB:`
      + ' free some there, or name a folder on a disk with the room in NUVARI_DISK_TMPDIR');
  }
  return mkdtempSync(join(base, prefix));
}

// Writes the root of `recipe` as a tarball to `output` with mmdebstrap (found on PATH), whose apt
// goes through the machine's proxy (`proxy`, machineProxy): its variables from the environment, its
// apt lines from a file that a hook copies into the root and a last hook removes, so that the tarball
// holds no proxy. mmdebstrap unpacks the root in a temporary folder before it packs it: in the one on
// disk. As root, mmdebstrap mounts /proc, /sys, /dev/pts and /dev/shm in the root it makes: it runs
// in a mount namespace of its own, so that no other process (another test's among them) sees those
// mounts, and they end with it however it ends. A failure says which proxy the root went through.
export async function makeRootTarball(recipe, output, proxy = machineProxy()) {
  const staging = mkdtempSync(join(diskTmpdir(), 'nuvari-mmdebstrap-'));
  try {
    const proxyConf = join(staging, PROXY_CONF);
    writeFileSync(proxyConf, proxyConfText(proxy));
    const hooks = [
      `--setup-hook=cp "$NUVARI_PROXY_CONF" "$1/etc/apt/apt.conf.d/${PROXY_CONF}"`,
      `--customize-hook=rm "$1/etc/apt/apt.conf.d/${PROXY_CONF}"`,
    ];
    const child = spawn('unshare', ['--mount', '--propagation', 'private', '--', 'mmdebstrap', ...hooks, ...mmdebstrapArgs(recipe, output)], {
      stdio: ['ignore', 'ignore', 'inherit'], env: { ...process.env, TMPDIR: staging, NUVARI_PROXY_CONF: proxyConf },
    });
    const [code, signal] = await once(child, 'close');
    if (code !== 0) throw new Error(`mmdebstrap failed (${signal ?? `exit status ${code}`}); ${proxyHint(proxy)}`);
  } finally {
    rmSync(staging, { recursive: true, force: true });
  }
}

// The cached tarball's file name for `recipe`: NAME-HASH.tar.
export function rootTarballName(recipe) {
  const made = JSON.stringify(mmdebstrapArgs(recipe, ''));
  return `${recipe.name}-${createHash('sha256').update(made).digest('hex').slice(0, 16)}.tar`;
}

// Holds the lock of the file `path` (flock) until the answered function is called, or this process
// ends however it ends: the holder reads this process's pipe, which closes with it.
async function holdLock(path) {
  const holder = spawn('flock', [path, 'sh', '-c', 'echo held && exec cat >/dev/null'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const [line] = await Promise.race([once(createInterface({ input: holder.stdout }), 'line'), once(holder, 'close')]);
  if (line !== 'held') throw new Error(`cannot lock ${path} (flock: exit status ${line})`);
  return async () => {
    holder.stdin.end();
    if (holder.exitCode === null) await once(holder, 'close');
  };
}

// The tarball of `recipe` in `cache`, made by mmdebstrap when it is not there: written aside under a
// name of this process's own and renamed, so that an interrupted run leaves no tarball. All of it
// happens under the lock of the recipe's name, held by one run at a time: another run that makes the
// same root waits for it, and what is found beside it under the same name is left by a run that has
// ended, or by an earlier recipe, and goes: a killed run's .partial file, the tarball of an earlier
// recipe. Answers its path, whether it was made now, and `fd`, the tarball opened under the lock,
// which unpackRoot reads: a run of another recipe of the same name, which removes this one's tarball
// as soon as the lock is free, leaves this run the file it opened.
export async function ensureRootTarball(recipe, cache, proxy = machineProxy()) {
  const name = rootTarballName(recipe);
  const tarball = join(cache, name);
  mkdirSync(cache, { recursive: true });
  const release = await holdLock(join(cache, `${recipe.name}.lock`));
  try {
    const made = !existsSync(tarball);
    const partial = `${tarball}.${process.pid}.partial`;
    for (const entry of readdirSync(cache)) {
      const earlier = entry.startsWith(recipe.name) && /^-[0-9a-f]{16}\.tar(\.\d+\.partial)?$/.test(entry.slice(recipe.name.length));
      if (earlier && entry !== name) {
        rmSync(join(cache, entry), { force: true });
      }
    }
    if (made) {
      rmSync(partial, { force: true });
      await makeRootTarball(recipe, partial, proxy);
      renameSync(partial, tarball);
    }
    return { tarball, made, fd: openSync(tarball, 'r') };
  } finally {
    await release();
  }
}

// Unpacks the tarball that ensureRootTarball answered (`cached`) into the folder `root`, from the file
// it opened, which it then closes; with the machine's name servers and the apt lines of its proxy
// (`proxy`, machineProxy), and dpkg told that the root is thrown away after the test, so that it
// needs no fsync after every file it unpacks.
export function unpackRoot({ tarball, fd }, root, proxy = machineProxy()) {
  try {
    mkdirSync(root, { recursive: true });
    execFileSync('tar', ['--numeric-owner', '-xpf', '-', '-C', root], { stdio: [fd, 'ignore', 'pipe'] });
  } catch (error) {
    throw new Error(`cannot unpack ${tarball} into ${root}: ${error.stderr?.toString().trim() || error.message}`);
  } finally {
    closeSync(fd);
  }
  execFileSync('cp', ['--dereference', '/etc/resolv.conf', join(root, 'etc/resolv.conf')]);
  writeProxyConf(root, proxy);
  writeFileSync(join(root, 'etc/dpkg/dpkg.cfg.d/unsafe-io'), 'force-unsafe-io\n');
}

// Unpacks the clean root of `release` (debianRoot) into the folder `root`, from its tarball in
// `cache`, which mmdebstrap makes first where it is not there; says which, and how long each took.
export async function unpackCleanRoot(release, cache, root, proxy = machineProxy()) {
  let started = performance.now();
  const cached = await ensureRootTarball(debianRoot(release), cache, proxy);
  const named = `Debian ${DEBIAN_RELEASES[release].version}`;
  console.log(`# ${named} root: ${cached.made ? `made by mmdebstrap in ${secondsSince(started)}` : 'from the cache'} (${cached.tarball})`);
  started = performance.now();
  unpackRoot(cached, root, proxy);
  console.log(`# unpacked in ${secondsSince(started)}`);
}

// The arguments of unshare that run `command` in `root` in a mount namespace of its own, the root a
// mount point of its own there (as a machine's / is, which the tests that mount in namespaces of
// their own expect), with /proc, /dev (and what is mounted below it) and /sys, and each [from, to]
// of `binds`: a folder of the machine's bound to `to` in the root (apt's downloads, caches). The
// command runs as `user` (a uid, its own group alone; root's by default), with `env` all of its
// environment (and the settings that lead `command`, as env(1) takes them), and, as root, the
// variables of the machine's proxy that writeProxyConf wrote there. It runs in a process namespace of its own too, whose first process unshare's end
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
    ...asUser, '/usr/bin/env', '-i', ...env, '/bin/sh', '-c', `[ ! -r ${PROXY_ENV} ] || . ${PROXY_ENV}; exec /usr/bin/env "$@"`, 'sh', ...command];
}

// The environment of root's commands in a root, but for the machine's proxy, which they read from
// the root (inRootArgs).
export const rootEnv = () => Object.freeze(['PATH=/usr/sbin:/usr/bin:/sbin:/bin', 'HOME=/root', 'DEBIAN_FRONTEND=noninteractive']);
