// The Debian package as a user's machine receives it: node --test with NUVARI_DEB=the .deb file and
// NUVARI_BUILD_DIR=the release build it was made from (scripts/suites/package.sh sets both).
// The archive is unpacked into a throw-away root; nothing is installed on this machine.
import { execFileSync, spawn } from 'node:child_process';
import {
  copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, readlinkSync, rmSync, statSync, symlinkSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { dependsFaults, dependsNames, elfFiles } from './depends_check.mjs';

const deb = process.env.NUVARI_DEB;
const buildDir = process.env.NUVARI_BUILD_DIR;
const appId = 'com.nuvari.desktop.v2';

function builtModules() {
  return buildDir ? readdirSync(join(buildDir, 'lib', 'nuvari')).filter((name) => name.endsWith('.so')) : [];
}

// Every file of the package with its type and mode; directories leading to them are checked apart.
const expectedFiles = [
  ['/opt/nuvari/bin/nuvari_desktop_v2', 'file', 0o755],
  ['/opt/nuvari/bin/nuvari-node', 'link', null],
  ['/opt/nuvari/bin/sidecar/index.mjs', 'file', 0o644],
  // Every module the build makes, beside the executable.
  ...builtModules().map((name) => [`/opt/nuvari/lib/nuvari/${name}`, 'file', 0o644]),
  ['/opt/nuvari/libexec/install-copilot-managed-settings', 'file', 0o755],
  ['/usr/bin/nuvari_desktop_v2', 'link', null],
  [`/usr/share/applications/${appId}.desktop`, 'file', 0o644],
  [`/usr/share/polkit-1/actions/${appId}.policy`, 'file', 0o644],
  [`/usr/share/icons/hicolor/32x32/apps/${appId}.png`, 'file', 0o644],
  [`/usr/share/icons/hicolor/64x64/apps/${appId}.png`, 'file', 0o644],
  [`/usr/share/icons/hicolor/256x256/apps/${appId}.png`, 'file', 0o644],
];

function run(command, args, options = {}) {
  return execFileSync(command, args, { encoding: 'utf8', ...options });
}

// `dpkg-deb -c` rows: {mode, owner, path, target}.
function archiveListing() {
  return run('dpkg-deb', ['-c', deb]).trim().split('\n').map((line) => {
    const match = /^(\S+)\s+(\S+)\s+\d+\s+\S+\s+\S+\s+\.(\/\S*?)\/?(?: -> (\S+))?$/.exec(line);
    assert.ok(match, `unexpected listing line: ${line}`);
    return { mode: match[1], owner: match[2], path: match[3] === '' ? '/' : match[3], target: match[4] };
  });
}

function controlField(name) {
  return run('dpkg-deb', ['-f', deb, name]).trim();
}

// Where `link` (a path inside the package) points once installed.
function installedTarget(root, link) {
  const target = readlinkSync(join(root, link));
  return target.startsWith('/') ? target : resolve(dirname(link), target);
}

describe('the Debian package', () => {
  let scratch;
  let root;

  before(() => {
    assert.ok(deb && buildDir, 'NUVARI_DEB and NUVARI_BUILD_DIR name the package and its build');
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-deb-'));
    root = join(scratch, 'root');
    run('dpkg-deb', ['-x', deb, root]);
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  test('is named by package, version and architecture', () => {
    const architecture = run('dpkg', ['--print-architecture']).trim();
    assert.equal(deb.split('/').pop(), `nuvari-desktop-v2_${controlField('Version')}_${architecture}.deb`);
    assert.equal(controlField('Package'), 'nuvari-desktop-v2');
  });

  test('every entry of the archive is root\'s and writable by its owner only', () => {
    const listing = archiveListing();
    assert.ok(listing.length > expectedFiles.length);
    for (const entry of listing) {
      assert.equal(entry.owner, 'root/root', entry.path);
      if (entry.mode.startsWith('l')) continue;
      assert.equal(entry.mode[5], '-', `${entry.path} is group-writable (${entry.mode})`);
      assert.equal(entry.mode[8], '-', `${entry.path} is world-writable (${entry.mode})`);
    }
    for (const entry of listing.filter((row) => row.mode.startsWith('d'))) {
      assert.equal(entry.mode, 'drwxr-xr-x', entry.path);
    }
  });

  test('holds exactly the expected files, each with its mode', () => {
    const files = archiveListing().filter((entry) => !entry.mode.startsWith('d')).map((entry) => entry.path);
    assert.deepEqual(files.sort(), expectedFiles.map(([path]) => path).sort());
    for (const [path, type, mode] of expectedFiles) {
      const info = lstatSync(join(root, path));
      assert.equal(info.isSymbolicLink() ? 'link' : info.isFile() ? 'file' : 'other', type, path);
      if (mode !== null) assert.equal(info.mode & 0o7777, mode, path);
    }
  });

  test('packs the tray, headless and keyring modules', () => {
    const packed = readdirSync(join(root, 'opt/nuvari/lib/nuvari'));
    for (const name of ['libnuvari_tray.so', 'libnuvari_tray_headless.so', 'libnuvari_secret_service.so']) {
      assert.ok(packed.includes(name), name);
    }
  });

  test('links nuvari-node to Debian\'s Node.js and the command to the executable', () => {
    assert.equal(installedTarget(root, '/opt/nuvari/bin/nuvari-node'), '/usr/bin/node');
    assert.equal(installedTarget(root, '/usr/bin/nuvari_desktop_v2'), '/opt/nuvari/bin/nuvari_desktop_v2');
    assert.match(controlField('Depends'), /(^|, )nodejs \(>= 18\.19\)(,|$)/);
  });

  test('counts its own files in Installed-Size, not what its links point to', () => {
    const bytes = expectedFiles.filter(([, type]) => type === 'file')
      .reduce((sum, [path]) => sum + statSync(join(root, path)).size, 0);
    const kib = Number(controlField('Installed-Size'));
    assert.ok(kib >= Math.floor(bytes / 1024) && kib <= Math.ceil(bytes / 1024) + 1024, `${kib} KiB for ${bytes} bytes`);
  });

  test('depends on the package of every library that the executable, the modules and the helper link', () => {
    // The executable, the modules and the helper.
    const elves = elfFiles(root);
    assert.deepEqual(elves, expectedFiles.filter(([path, type]) => type === 'file' && /^\/opt\/nuvari\/(bin|libexec|lib\/nuvari)\/[^/]+$/.test(path))
      .map(([path]) => path).sort());
    const onThisMachine = (program, args) => run(program, args, { stdio: ['ignore', 'pipe', 'ignore'] });
    assert.deepEqual(dependsFaults(root, elves, dependsNames(controlField('Depends')), onThisMachine), []);
  });

  test('registers the nuvari-v2 links and starts the packed command', () => {
    const entry = readFileSync(join(root, `/usr/share/applications/${appId}.desktop`), 'utf8');
    assert.match(entry, /^MimeType=.*x-scheme-handler\/nuvari-v2;/m);
    const command = /^Exec=(\S+)/m.exec(entry)[1];
    assert.ok(lstatSync(join(root, '/usr/bin', command)).isSymbolicLink(), `${command} is not on the PATH`);
    assert.equal(readFileSync(join(root, `/usr/share/icons/hicolor/256x256/apps/${appId}.png`)).subarray(1, 4).toString(), 'PNG');
  });

  test('lets polkit run the packed helper, and nothing else', () => {
    const policy = readFileSync(join(root, `/usr/share/polkit-1/actions/${appId}.policy`), 'utf8');
    const paths = [...policy.matchAll(/key="org\.freedesktop\.policykit\.exec\.path">([^<]+)</g)].map((match) => match[1]);
    assert.deepEqual(paths, ['/opt/nuvari/libexec/install-copilot-managed-settings']);
    // The prompt's message, in each language, names the command line, whose last word is the address
    // every account's telemetry will go to.
    const messages = [...policy.matchAll(/<message(?: xml:lang="\w+")?>([^<]+)</g)].map((match) => match[1]);
    assert.equal(messages.length, 2);
    for (const message of messages) assert.match(message, /\$\(command_line\)$/);
  });

  // What pkexec runs: the packed helper itself, as root, in a cleared environment. It is chrooted into
  // a throw-away machine that holds the package's /opt/nuvari and the libraries the helper links, since
  // it writes the machine's own /etc: a release build moves it nowhere else, whatever
  // NUVARI_COPILOT_SETTINGS_ROOT says. It takes the agent's settings, naming the packed executable
  // and an https endpoint at the origin on its command line, and nothing else.
  test('the packed helper, run as root, writes the agent\'s managed settings as root\'s readable file in /etc alone',
    { skip: process.getuid() !== 0 && 'needs root: runs the helper as pkexec does' }, () => {
      const machine = join(scratch, 'machine');
      const helper = '/opt/nuvari/libexec/install-copilot-managed-settings';
      mkdirSync(join(machine, 'elsewhere'), { recursive: true });
      run('cp', ['-a', join(root, 'opt'), join(machine, 'opt')]);
      const libraries = run('ldd', [join(machine, helper)]).match(/\/\S+(?= \(0x)/g);
      for (const library of libraries) {
        mkdirSync(join(machine, dirname(library)), { recursive: true });
        copyFileSync(library, join(machine, library));
      }
      const folder = join(machine, 'etc/github-copilot');
      const settings = (endpoint, path = '/opt/nuvari/bin/nuvari_desktop_v2') => `${JSON.stringify({
        telemetry: {
          enabled: true, endpoint, protocol: 'http/protobuf',
          headersProvider: { path, args: ['--copilot-otlp-headers'], refreshIntervalMs: 3600000 },
          capture: { prompts: false, responses: false, toolArguments: true, toolOutput: false, identity: false },
        },
      }, null, 2)}\n`;
      const install = (origin, text) => run('/usr/sbin/chroot', [machine, helper, origin], {
        env: { NUVARI_COPILOT_SETTINGS_ROOT: '/elsewhere' }, input: text, stdio: 'pipe',
      });
      const refusals = [
        ['http://127.0.0.1:4318', settings('http://127.0.0.1:4318'), /the endpoint is no https URL/],
        ['https://otel.example.com', settings('https://collector.example.net'), /is not at the approved address https:\/\/otel\.example\.com/],
        ['https://otel.example.com', settings('https://otel.example.com', '/tmp/other'), /`telemetry\.headersProvider\.path` differs/],
      ];
      for (const [origin, text, message] of refusals) {
        assert.throws(() => install(origin, text), (error) => message.test(error.stderr) && /^install-copilot-managed-settings: refused: /.test(error.stderr));
      }
      assert.ok(!existsSync(join(machine, 'etc')));
      const content = settings('https://otel.example.com/v1/traces');
      install('https://otel.example.com', content);
      assert.equal(readFileSync(join(folder, 'managed-settings.json'), 'utf8'), content);
      assert.deepEqual(readdirSync(folder), ['managed-settings.json']);
      assert.deepEqual(readdirSync(join(machine, 'elsewhere')), []);
      for (const [path, mode] of [[folder, 0o755], [join(folder, 'managed-settings.json'), 0o644]]) {
        const info = lstatSync(path);
        assert.equal(info.mode & 0o7777, mode, path);
        assert.deepEqual([info.uid, info.gid], [0, 0], path);
      }
    });

  test('runs the maintainer scripts only to refresh the desktop\'s caches', () => {
    const control = join(scratch, 'control');
    run('dpkg-deb', ['-e', deb, control]);
    const scripts = readdirSync(control).filter((name) => /^(pre|post)(inst|rm)$/.test(name));
    assert.deepEqual(scripts.sort(), ['postinst', 'postrm']);
    for (const name of scripts) {
      const text = readFileSync(join(control, name), 'utf8');
      const commands = [...text.matchAll(/^\s+([a-z][\w-]+) -q/gm)].map((match) => match[1]);
      assert.deepEqual(commands, ['update-desktop-database', 'gtk-update-icon-cache'], name);
      assert.equal(statSync(join(control, name)).mode & 0o777, 0o755, name);
    }
  });

  test('the unpacked stdio proxy runs the packed MCP runtime on the root\'s Node.js', async () => {
    // The nodejs dependency, installed into the throw-away root.
    symlinkSync(process.execPath, join(root, 'usr/bin/node'));
    const home = mkdtempSync(join(scratch, 'home-'));
    const proxy = spawn(join(root, 'opt/nuvari/bin/nuvari_desktop_v2'), ['--mcp-proxy'], {
      env: { PATH: '/usr/bin:/bin', HOME: home, XDG_DATA_HOME: join(home, '.local/share'), NUVARI_CREDENTIAL_STORE: 'file' },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    const exited = new Promise((resolvePromise) => proxy.once('exit', resolvePromise));
    const firstLine = new Promise((resolvePromise) => createInterface({ input: proxy.stdout }).once('line', resolvePromise));
    proxy.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'initialize',
      params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'package-test', version: '1' } } })}\n`);
    const answer = JSON.parse(await firstLine);
    proxy.stdin.end();
    assert.equal(answer.id, 1);
    assert.equal(answer.result.serverInfo.name, 'nuvari-mcp-runtime');
    assert.equal(await exited, 0);
  });

  describe('the unpacked executable\'s self-tests, with the file store in a throw-away home', () => {
    for (const flag of ['--database-migration-smoke', '--credential-vault-smoke']) {
      test(flag, () => {
        const home = mkdtempSync(join(scratch, 'home-'));
        const output = run(join(root, 'opt/nuvari/bin/nuvari_desktop_v2'), [flag], {
          env: {
            PATH: '/usr/bin:/bin',
            HOME: home,
            XDG_DATA_HOME: join(home, '.local/share'),
            XDG_CONFIG_HOME: join(home, '.config'),
            XDG_RUNTIME_DIR: join(home, 'run'),
            NUVARI_CREDENTIAL_STORE: 'file',
          },
        });
        const report = JSON.parse(output);
        if (flag === '--database-migration-smoke') {
          assert.equal(report.currentVersion, 11);
          assert.equal(report.currentIntegrity, 'ok');
          assert.equal(report.preserved, true);
        } else {
          assert.deepEqual([report.write, report.read, report.delete], [true, true, true]);
          assert.match(report.backend, /^File store/);
          const keys = readdirSync(join(home, '.local/share', appId, 'credentials'));
          assert.deepEqual(keys, [`master-key-v1.${appId}`]);
        }
      });
    }
  });
});
