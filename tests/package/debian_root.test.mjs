// The cached Debian root's name follows what makes the root and an earlier recipe's goes (a run
// unpacking its root from the tarball it found whenever that goes), the root's release is the one
// the machine's os-release names (or the other one), mmdebstrap's mounts stay in a mount namespace
// of its own, the roots lie on disk with the room they need, the machine's proxy reaches them, and a
// command in a root ends with everything it started (tests/package/debian_root.mjs).
import { chmodSync, closeSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, readdirSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  DEBIAN_RELEASES, debianRoot, ensureRootTarball, inRootArgs, machineProxy, makeRootTarball, mmdebstrapArgs, otherRelease, proxyHint, releaseOf,
  rootDownloads, rootEnv, rootTarballName, unpackRoot, writeProxyConf,
} from './debian_root.mjs';

const DEBIAN_ROOT = debianRoot('bookworm');

test('the same recipe keeps its root', () => {
  assert.match(rootTarballName(DEBIAN_ROOT), /^root-[0-9a-f]{16}\.tar$/);
  assert.equal(rootTarballName(DEBIAN_ROOT), rootTarballName({ ...DEBIAN_ROOT, sources: [...DEBIAN_ROOT.sources] }));
});

test('a change of options, sources, packages or suite makes another root', () => {
  const changes = {
    options: { ...DEBIAN_ROOT, options: [...DEBIAN_ROOT.options, '--variant=minbase'] },
    sources: { ...DEBIAN_ROOT, sources: DEBIAN_ROOT.sources.slice(1) },
    packages: { ...DEBIAN_ROOT, include: ['ca-certificates'] },
    suite: debianRoot('trixie'),
  };
  const names = new Set([rootTarballName(DEBIAN_ROOT)]);
  for (const [what, recipe] of Object.entries(changes)) {
    const name = rootTarballName(recipe);
    assert.ok(!names.has(name), `a change of ${what} names another root`);
    names.add(name);
  }
});

test('a root of each release is made from that release, its updates and security updates', () => {
  for (const codename of ['bookworm', 'trixie']) {
    assert.deepEqual(mmdebstrapArgs(debianRoot(codename), '/out.tar'), [
      '--quiet', '--variant=apt', '--skip=cleanup/apt/lists', '--include=make', '--format=tar', codename, '/out.tar',
      `deb http://deb.debian.org/debian ${codename} main`,
      `deb http://deb.debian.org/debian ${codename}-updates main`,
      `deb http://deb.debian.org/debian-security ${codename}-security main`,
    ]);
  }
  assert.throws(() => debianRoot('forky'), /^Error: no Debian root is known for the release forky$/);
});

test('the other release of each is the one it is not', () => {
  assert.deepEqual(Object.keys(DEBIAN_RELEASES).map(otherRelease), ['trixie', 'bookworm']);
});

test('the release is the one os-release names, in any of its quotings, and any other is an error that names it', () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-os-release-'));
  const known = 'the package is installed into a clean root of Debian 12 (bookworm) and Debian 13 (trixie) alone';
  const rows = [
    { what: 'Debian 12', text: 'PRETTY_NAME="Debian GNU/Linux 12 (bookworm)"\nID=debian\nVERSION_ID="12"\nVERSION_CODENAME=bookworm\n', release: 'bookworm' },
    { what: 'Debian 13', text: 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nNAME="Debian GNU/Linux"\nVERSION_CODENAME=trixie\nID=debian\n', release: 'trixie' },
    { what: 'single quotes', text: "ID='debian'\nVERSION_CODENAME='trixie'\n", release: 'trixie' },
    { what: 'double quotes', text: 'ID="debian"\nVERSION_CODENAME="bookworm"\n', release: 'bookworm' },
    { what: 'CRLF line ends', text: 'ID=debian\r\nVERSION_CODENAME=trixie\r\n', release: 'trixie' },
    { what: 'spaces after the values', text: 'ID=debian \nVERSION_CODENAME=bookworm\t\n', release: 'bookworm' },
    { what: 'a backslash escape in double quotes', text: 'PRETTY_NAME="Debian \\"next\\" \\$1"\nID=debian\nVERSION_CODENAME=forky\n', error: `has ID=debian, no VERSION_ID, VERSION_CODENAME=forky (Debian "next" $1): ${known}` },
    { what: 'Debian 14 under test', text: 'PRETTY_NAME="Debian GNU/Linux forky/sid"\nID=debian\nVERSION_CODENAME=forky\n', error: `has ID=debian, no VERSION_ID, VERSION_CODENAME=forky (Debian GNU/Linux forky/sid): ${known}` },
    { what: 'Debian 14 without PRETTY_NAME', text: "ID=debian\nVERSION_ID='14'\nVERSION_CODENAME=forky\n", error: `has ID=debian, VERSION_ID=14, VERSION_CODENAME=forky: ${known}` },
    { what: 'Debian 13 without VERSION_CODENAME', text: 'PRETTY_NAME="Debian GNU/Linux 13 (trixie)"\nID=debian\nVERSION_ID="13"\n', error: `has ID=debian, VERSION_ID=13, no VERSION_CODENAME (Debian GNU/Linux 13 (trixie)): ${known}` },
    { what: 'Ubuntu with a code name of Debian\'s', text: 'PRETTY_NAME="Ubuntu 24.04.1 LTS"\nID=ubuntu\nID_LIKE=debian\nVERSION_CODENAME=trixie\n', error: `has ID=ubuntu, no VERSION_ID, VERSION_CODENAME=trixie (Ubuntu 24.04.1 LTS): ${known}` },
    { what: 'no release at all', text: '# empty\n', error: `has no ID, no VERSION_ID, no VERSION_CODENAME: ${known}` },
  ];
  try {
    const file = join(folder, 'os-release');
    for (const { what, text, release, error } of rows) {
      writeFileSync(file, text);
      if (release) assert.equal(releaseOf([file]), release, what);
      else assert.throws(() => releaseOf([file]), { message: `${file} ${error}` }, what);
    }
    // os-release(5): /etc/os-release, else /usr/lib/os-release.
    const missing = join(folder, 'etc-os-release');
    writeFileSync(file, 'ID=debian\nVERSION_CODENAME=trixie\n');
    assert.equal(releaseOf([missing, file]), 'trixie', 'the second file when the first is not there');
    assert.throws(() => releaseOf([missing]), { message: `no os-release file: none of ${missing} is there` });
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

test('mmdebstrap is asked for exactly the recipe', () => {
  assert.deepEqual(mmdebstrapArgs({ ...DEBIAN_ROOT, include: ['a', 'b'] }, '/out.tar'), [
    '--quiet', '--variant=apt', '--skip=cleanup/apt/lists', '--include=a,b', '--format=tar', 'bookworm', '/out.tar', ...DEBIAN_ROOT.sources,
  ]);
});

// mmdebstrap's stand-in, as mmdebstrap makes a tarball: makes the root in a folder of TMPDIR (and
// says where), runs the setup hooks with the root as $1, records the apt configuration that apt
// would read as it fetches, mounts a file system in the root as mmdebstrap mounts /proc and the rest
// there (with STAND_IN_WAITS: says so and waits to be let go), runs the customize hooks, and packs
// the root into the tarball (its last argument).
const STAND_IN = `#!/bin/sh
set -e
for output; do :; done
root=$(mktemp -d)
echo "$root" >"$STAND_IN_FOLDER/made-in"
mkdir -p "$root/etc/apt/apt.conf.d" "$root/etc/dpkg/dpkg.cfg.d" "$root/proc"
echo 'APT::Sandbox::User "root";' >"$root/etc/apt/apt.conf.d/99mmdebstrap"
hooks() {
  for arg; do
    case $arg in "$hook"=*) sh -c "\${arg#"$hook"=}" hook "$root" ;; esac
  done
}
hook=--setup-hook hooks "$@"
cat "$root"/etc/apt/apt.conf.d/* >"$STAND_IN_FOLDER/apt-read"
mount -t tmpfs stand-in "$root/proc"
if [ -n "\${STAND_IN_WAITS:-}" ]; then
  : >"$STAND_IN_FOLDER/mounted"
  while [ ! -e "$STAND_IN_FOLDER/go" ]; do sleep 0.02; done
fi
umount "$root/proc"
hook=--customize-hook hooks "$@"
tar -C "$root" -cf "$output" .
rm -rf "$root"
`;

// The mount points of this process's mount namespace, the machine's own, at or below `folder`.
const mountsBelow = (folder) => readFileSync('/proc/self/mountinfo', 'utf8').split('\n')
  .map((line) => line.split(' ')[4]).filter((point) => point === folder || point?.startsWith(`${folder}/`));

// A proxy of the machine's, as machineProxy answers it.
const A_PROXY = Object.freeze({
  env: ['http_proxy=http://user:secret@proxy.invalid:3128/'],
  apt: ['Acquire::http::Proxy "http://user:secret@proxy.invalid:3128/";', 'Acquire::http::Proxy::deb.debian.org "DIRECT";'],
  names: ['http_proxy', 'Acquire::http::Proxy', 'Acquire::http::Proxy::deb.debian.org'],
});

// Runs `body(folder)` with the stand-in as mmdebstrap on the PATH and the temporary folder on disk in
// `folder`/disk; removes what it leaves, mounts included.
async function withStandIn(body) {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-mmdebstrap-'));
  for (const below of ['bin', 'disk']) mkdirSync(join(folder, below));
  writeFileSync(join(folder, 'bin/mmdebstrap'), STAND_IN);
  chmodSync(join(folder, 'bin/mmdebstrap'), 0o755);
  const { PATH, NUVARI_DISK_TMPDIR } = process.env;
  Object.assign(process.env, { PATH: `${join(folder, 'bin')}:${PATH}`, STAND_IN_FOLDER: folder, NUVARI_DISK_TMPDIR: join(folder, 'disk') });
  try {
    await body(folder);
  } finally {
    process.env.PATH = PATH;
    if (NUVARI_DISK_TMPDIR === undefined) delete process.env.NUVARI_DISK_TMPDIR;
    else process.env.NUVARI_DISK_TMPDIR = NUVARI_DISK_TMPDIR;
    delete process.env.STAND_IN_FOLDER;
    delete process.env.STAND_IN_WAITS;
    writeFileSync(join(folder, 'go'), '');
    for (const point of mountsBelow(folder).reverse()) execFileSync('umount', ['--lazy', point]);
    rmSync(folder, { recursive: true, force: true });
  }
}

const tarballFiles = (tarball) => execFileSync('tar', ['-tf', tarball], { encoding: 'utf8' }).split('\n').filter((name) => !name.endsWith('/') && name);

test('mmdebstrap mounts in a namespace of its own, which no other process sees, makes its root on disk, goes through the proxy, and writes a tarball without it where asked', {
  skip: process.getuid() !== 0 && 'needs root: mounts',
}, async () => withStandIn(async (folder) => {
  process.env.STAND_IN_WAITS = '1';
  const made = makeRootTarball({ ...DEBIAN_ROOT, sources: [] }, join(folder, 'root.tar'), A_PROXY);
  const mounted = (async () => {
    while (!existsSync(join(folder, 'mounted'))) await sleep(20);
  })();
  await Promise.race([made, mounted]);
  assert.ok(existsSync(join(folder, 'mounted')), 'the stand-in mounted');
  assert.deepEqual(mountsBelow(folder), [], 'seen in the machine\'s mount namespace while mmdebstrap runs');
  writeFileSync(join(folder, 'go'), '');
  await made;
  assert.ok(readFileSync(join(folder, 'made-in'), 'utf8').startsWith(`${join(folder, 'disk')}/`), 'the root is made in the temporary folder on disk');
  assert.equal(readFileSync(join(folder, 'apt-read'), 'utf8'), `APT::Sandbox::User "root";\n${A_PROXY.apt.join('\n')}\n`, 'what apt reads as it fetches');
  assert.deepEqual(tarballFiles(join(folder, 'root.tar')), ['./etc/apt/apt.conf.d/99mmdebstrap']);
  assert.deepEqual(readdirSync(join(folder, 'disk')), [], 'what mmdebstrap left on disk');
}));

test('a root is made once, under its name\'s lock, and an earlier recipe\'s tarball and a dead run\'s partial file go with the next use', {
  skip: process.getuid() !== 0 && 'needs root: mounts',
}, async () => withStandIn(async (folder) => {
  const cache = join(folder, 'cache');
  mkdirSync(cache);
  const recipe = { ...DEBIAN_ROOT, sources: [] };
  const name = rootTarballName(recipe);
  const kept = ['root+make-0123456789abcdef.tar', 'root+make-0123456789abcdef.tar.12.partial', 'apt-archives', 'rootless.tar'];
  const gone = ['root-0123456789abcdef.tar', `${name}.999999.partial`, 'root-fedcba9876543210.tar.4.partial'];
  for (const entry of [...kept, ...gone]) writeFileSync(join(cache, entry), '');
  const { fd, ...first } = await ensureRootTarball(recipe, cache, A_PROXY);
  closeSync(fd);
  assert.deepEqual(first, { tarball: join(cache, name), made: true });
  assert.deepEqual(readdirSync(cache).sort(), [...kept, name, 'root.lock'].sort());
  assert.deepEqual(tarballFiles(first.tarball), ['./etc/apt/apt.conf.d/99mmdebstrap']);
  // A dead run's partial file of the kept tarball, found with the next use.
  writeFileSync(join(cache, `${name}.999999.partial`), '');
  rmSync(join(folder, 'made-in'));
  const { fd: again, ...second } = await ensureRootTarball(recipe, cache, A_PROXY);
  closeSync(again);
  assert.deepEqual(second, { tarball: join(cache, name), made: false });
  assert.ok(!existsSync(join(folder, 'made-in')), 'mmdebstrap ran again');
  assert.deepEqual(readdirSync(cache).sort(), [...kept, name, 'root.lock'].sort());
}));

// Another clone's run at another commit, whose recipe of the same name differs, removes this run's
// tarball as soon as it may: right after ensureRootTarball answers, before this run unpacks it.
test('a root unpacks from its tarball when another recipe\'s run has removed it since', {
  skip: process.getuid() !== 0 && 'needs root: mounts',
}, async () => withStandIn(async (folder) => {
  const cache = join(folder, 'cache');
  const recipe = { ...DEBIAN_ROOT, sources: [] };
  const cached = await ensureRootTarball(recipe, cache, A_PROXY);
  const { fd: other } = await ensureRootTarball({ ...recipe, options: [...recipe.options, '--variant=minbase'] }, cache, A_PROXY);
  closeSync(other);
  assert.ok(!existsSync(cached.tarball), 'the other recipe\'s run removed the tarball');
  const root = join(folder, 'root');
  unpackRoot(cached, root, A_PROXY);
  assert.equal(readFileSync(join(root, 'etc/apt/apt.conf.d/99mmdebstrap'), 'utf8'), 'APT::Sandbox::User "root";\n');
  assert.equal(readFileSync(join(root, 'etc/apt/apt.conf.d/nuvari-machine-proxy'), 'utf8'), `${A_PROXY.apt.join('\n')}\n`);
  assert.equal(readFileSync(join(root, 'etc/dpkg/dpkg.cfg.d/unsafe-io'), 'utf8'), 'force-unsafe-io\n');
  // The file it opened is closed once the root is unpacked, and once an unpack has failed, which
  // names the tarball.
  assert.throws(() => closeSync(cached.fd), { code: 'EBADF' });
  const broken = join(cache, 'broken.tar');
  writeFileSync(broken, 'not a tarball\n');
  const fd = openSync(broken, 'r');
  assert.throws(() => unpackRoot({ tarball: broken, fd }, join(folder, 'broken'), A_PROXY),
    { message: new RegExp(`^cannot unpack ${broken} into ${join(folder, 'broken')}: tar: `) });
  assert.throws(() => closeSync(fd), { code: 'EBADF' });
}));

test('the root needs the room it takes in the temporary folder on disk, /var/tmp by default, whatever the temporary folder is', {
  skip: process.getuid() !== 0 && 'needs root: mounts',
}, () => {
  // In a mount namespace of the test's own: a tmpfs of 2 GiB as /tmp, as Debian 13 mounts one, and
  // one of 3 GiB over /var/tmp, so that the machine's is untouched. The tree and its Node.js may lie
  // below either, which the mounts hide: the script takes the module as a data: URL (it imports
  // Node.js's own modules alone), and the shell runs Node.js from the file it opened before them.
  const module = `data:text/javascript,${encodeURIComponent(readFileSync(new URL('./debian_root.mjs', import.meta.url), 'utf8'))}`;
  const script = `
    import { scratchOnDisk } from ${JSON.stringify(module)};
    const rows = [];
    for (const [disk, bytes] of [[undefined, 3.5e9], [undefined, 3e9], ['/tmp', 3e9], ['/tmp', 2e9]]) {
      if (disk) process.env.NUVARI_DISK_TMPDIR = disk; else delete process.env.NUVARI_DISK_TMPDIR;
      try { rows.push(scratchOnDisk('nuvari-test-root-', bytes, 'the test root')); } catch (error) { rows.push(error.message); }
    }
    console.log(JSON.stringify(rows));
  `;
  const mounts = 'exec 3<"$1" && shift && mount -t tmpfs -o size=2g test-tmp /tmp && mount -t tmpfs -o size=3g test-var-tmp /var/tmp'
    + ' && exec /proc/self/fd/3 "$@"';
  const { NUVARI_DISK_TMPDIR, ...env } = process.env;
  const answer = execFileSync('unshare', ['--mount', '--propagation', 'private', '--', 'sh', '-c', mounts, 'sh',
    process.execPath, '--input-type=module', '-e', script], { encoding: 'utf8', env: { ...env, TMPDIR: '/tmp' } });
  const [tooBig, onDisk, tooBigForTmp, inTmp] = JSON.parse(answer);
  const hint = 'free some there, or name a folder on a disk with the room in NUVARI_DISK_TMPDIR';
  assert.equal(tooBig, `the test root needs 3.5 GB free in /var/tmp, which has 3.2 GB: ${hint}`);
  assert.match(onDisk, /^\/var\/tmp\/nuvari-test-root-\w{6}$/);
  assert.equal(tooBigForTmp, `the test root needs 3.0 GB free in /tmp, which has 2.1 GB: ${hint}`);
  assert.match(inTmp, /^\/tmp\/nuvari-test-root-\w{6}$/, 'where NUVARI_DISK_TMPDIR names it');
});

test('the machine\'s proxy is its variables and apt\'s Acquire::*::Proxy, and a failure names the settings, never their values', () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-proxy-'));
  try {
    // apt's configuration of the test's own: this file alone, with no folder of parts.
    mkdirSync(join(folder, 'parts'));
    const aptConfig = (lines) => {
      writeFileSync(join(folder, 'apt.conf'), `Dir::Etc::Parts "${join(folder, 'parts')}";\nDir::Etc::main "/dev/null";\n${lines}`);
      return join(folder, 'apt.conf');
    };
    const rows = [
      { what: 'no proxy', env: {}, conf: 'Acquire::Retries "3";\n', proxy: { env: [], apt: [], names: [] } },
      { what: 'the variables alone', env: { http_proxy: 'http://p:3128', HTTPS_PROXY: 'http://p:3129', no_proxy: 'localhost', TERM: 'x' }, conf: '',
        proxy: { env: ['http_proxy=http://p:3128', 'HTTPS_PROXY=http://p:3129', 'no_proxy=localhost'], apt: [], names: ['http_proxy', 'HTTPS_PROXY', 'no_proxy'] } },
      { what: 'apt\'s settings, nested and per host', env: {},
        conf: 'Acquire { http { Proxy "http://u:pw@p:3128"; Proxy::deb.debian.org "DIRECT"; }; https::Proxy "http://p:3129"; http::Proxy-Auto-Detect "/x"; };\n',
        proxy: { env: [], apt: ['Acquire::http::Proxy "http://u:pw@p:3128";', 'Acquire::http::Proxy::deb.debian.org "DIRECT";', 'Acquire::https::Proxy "http://p:3129";'],
          names: ['Acquire::http::Proxy', 'Acquire::http::Proxy::deb.debian.org', 'Acquire::https::Proxy'] } },
    ];
    for (const { what, env, conf, proxy } of rows) {
      const found = machineProxy({ PATH: process.env.PATH, ...env, APT_CONFIG: aptConfig(conf) });
      assert.deepEqual({ ...found }, proxy, what);
      const hint = proxyHint(found);
      assert.ok(!/pw|p:312/.test(hint), `${what}: ${hint}`);
      assert.match(hint, proxy.names.length > 0 ? new RegExp(`machine's proxy \\(${proxy.names.join(', ')}\\)`) : /no proxy: .*http_proxy or https_proxy or apt's Acquire::http::Proxy/, what);
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
});

// What reaches the commands in a root: a root of the machine's /usr under links, with the proxy's
// apt configuration written into it as into an unpacked root, where apt's own apt-config reads it.
test('the machine\'s proxy reaches a command in a root: apt\'s configuration and the variables', {
  skip: process.getuid() !== 0 && 'needs root: chroot, mounts',
}, () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-proxy-root-'));
  const root = join(folder, 'root');
  try {
    mkdirSync(root);
    for (const link of ['bin', 'sbin', 'lib', 'lib64']) symlinkSync(`usr/${link}`, join(root, link));
    for (const point of ['proc', 'dev', 'sys', 'usr']) mkdirSync(join(root, point));
    writeProxyConf(root, A_PROXY);
    const inRoot = (command) => execFileSync('unshare', inRootArgs(root, command, { binds: [['/usr', '/usr']], env: rootEnv() }), { encoding: 'utf8' });
    const dumped = inRoot(['apt-config', 'dump']).split('\n').filter((line) => /^Acquire::\w+::Proxy/.test(line));
    assert.deepEqual(dumped, A_PROXY.apt);
    assert.ok(inRoot(['env']).split('\n').includes(A_PROXY.env[0]));
    // The password is on no command line, which every account may read, and in no file another
    // account may read.
    assert.ok(!inRootArgs(root, ['env'], { binds: [['/usr', '/usr']], env: rootEnv() }).join(' ').includes('secret'));
    for (const file of ['etc/apt/apt.conf.d/nuvari-machine-proxy', 'etc/nuvari-machine-proxy.env']) assert.equal(statSync(join(root, file)).mode & 0o777, 0o600, file);
  } finally {
    for (const point of mountsBelow(folder).reverse()) execFileSync('umount', ['--lazy', point]);
    rmSync(folder, { recursive: true, force: true });
  }
});

// The processes whose command line is exactly `argv`, as /proc lists them.
const processesRunning = (argv) => readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
  try {
    return readFileSync(`/proc/${pid}/cmdline`, 'utf8') === `${argv.join('\0')}\0`;
  } catch {
    return false;
  }
});

// A command in a root that starts programs of its own in the background, as root or as another
// account, killed as a step that outlives its limit is: by a SIGKILL to the process its caller
// started, which is unshare itself or the lock holder before it that becomes unshare. Everything the
// command started ends with it, its output closes (which a caller waiting for that output, as
// spawnSync does, waits for), and the lock it held is free. The root is the machine's /usr under
// links, enough for sh, setpriv and sleep. Whatever a fault leaves running, the test ends.
test('a kill of a command in a root ends everything it started, as another account too, and frees the downloads\' lock', {
  skip: process.getuid() !== 0 && 'needs root: chroot, mounts',
  timeout: 300_000,
}, async () => {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-in-root-'));
  const root = join(folder, 'root');
  mkdirSync(root);
  for (const link of ['bin', 'sbin', 'lib', 'lib64']) symlinkSync(`usr/${link}`, join(root, link));
  for (const point of ['proc', 'dev', 'sys']) mkdirSync(join(root, point));
  const downloads = rootDownloads(folder);
  const lockFree = () => spawnSync('flock', ['--nonblock', downloads.holding.at(-1), 'true']).status === 0;
  const rows = [
    { what: 'unshare', holding: [] },
    { what: 'the lock holder', holding: downloads.holding },
    { what: 'another account\'s command', holding: [], user: 65534 },
  ];
  try {
    for (const [index, { what, holding, user }] of rows.entries()) {
      // A time no other process of the machine sleeps for.
      const sleeper = ['sleep', `${process.pid}.${index}`];
      const command = ['/bin/sh', '-c', `${sleeper.join(' ')} & ${sleeper.join(' ')} & wait`];
      const [program, ...args] = [...holding, 'unshare', ...inRootArgs(root, command, { binds: [['/usr', '/usr']], user, env: ['PATH=/usr/bin'] })];
      const child = spawn(program, args, { stdio: ['ignore', 'pipe', 'inherit'], detached: true });
      const closed = new Promise((resolve) => child.once('close', resolve));
      try {
        // Bounded only so that a fault fails the test instead of hanging it.
        for (const end = Date.now() + 30_000; processesRunning(sleeper).length < 2 && child.exitCode === null && Date.now() < end;) await sleep(20);
        assert.equal(processesRunning(sleeper).length, 2, `${what}: the command's programs run`);
        if (holding.length > 0) assert.equal(lockFree(), false, `${what}: the lock is held while the command runs`);
        child.kill('SIGKILL');
        const outcome = await Promise.race([closed.then(() => 'closed'), sleep(30_000).then(() => 'still open')]);
        assert.equal(outcome, 'closed', `${what}: the command's output once it was killed`);
        assert.deepEqual(processesRunning(sleeper), [], `${what}: what the command started, once it was killed`);
        assert.ok(lockFree(), `${what}: the lock once the command was killed`);
      } finally {
        // What a fault left: the processes of the child's group, and the command's programs.
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          // None left.
        }
        for (const pid of processesRunning(sleeper)) process.kill(Number(pid), 'SIGKILL');
      }
    }
  } finally {
    for (const point of mountsBelow(folder).reverse()) execFileSync('umount', ['--lazy', point]);
    rmSync(folder, { recursive: true, force: true });
  }
});
