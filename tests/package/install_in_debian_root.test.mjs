// The Debian package installed as an administrator installs it, `apt-get install ./the.deb` in a
// clean root of the Debian release it was made on, with its Depends alone: every Depends (nodejs
// included) comes from Debian's own archive and is enough (each Recommends is checked to come from
// there too), then the installed agent's self-tests and its stdio proxy with the packed MCP runtime
// on that release's Node.js. node --test with NUVARI_DEB=the .deb file (scripts/suites/package.sh
// sets it); the release is the one NUVARI_OS_RELEASE names, the os-release file of the machine the
// package was made on (this machine's own when unset): Debian 12 (bookworm) or 13
// (trixie), any other an error that names it. Needs root (chroot, mount namespaces), mmdebstrap
// (scripts/deps/package.sh) and Debian's archive, which the root reaches through the machine's proxy.
//
// The root is made once by mmdebstrap and kept as a tarball in the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache, nuvari/debian-12/ or debian-13/), named after what it is made from
// (debian_root.mjs), beside the packages apt downloads into it, so a rerun unpacks a fresh copy and
// downloads nothing it already has; apt's autoclean then removes those that the release's lists no
// longer name. The root is unpacked in the temporary folder on disk (NUVARI_DISK_TMPDIR, else
// /var/tmp), never in a /tmp that may be a tmpfs. mmdebstrap and every command in the root run in a
// mount namespace of their own: what they mount ends with them, and no other test sees it.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { chmodSync, chownSync, copyFileSync, mkdirSync, rmSync } from 'node:fs';
import { basename, join } from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { promisify } from 'node:util';
import assert from 'node:assert/strict';
import {
  DEBIAN_RELEASES, OS_RELEASE_FILES, inRootArgs as rootArgs, machineProxy, proxyHint, releaseOf, rootCache, rootDownloads, rootEnv,
  scratchOnDisk, secondsSince, unpackCleanRoot,
} from './debian_root.mjs';

const deb = process.env.NUVARI_DEB;
// The release is read as the tests begin, so that a run without root skips whatever the machine is.
const osRelease = process.env.NUVARI_OS_RELEASE ? [process.env.NUVARI_OS_RELEASE] : OS_RELEASE_FILES;
let release;
let cache;
// apt's downloads (rootDownloads).
let downloads;
// The machine's proxy, which root's commands in the root go through (machineProxy).
let proxy;
// The room that the root takes, with the package and its Depends installed, and some to spare.
const ROOT_ROOM = 1.5e9;
const upstreamScript = fileURLToPath(new URL('../../testbed/stdio_mcp_server.mjs', import.meta.url));
// The user who runs the agent inside the root, and that user's folders there.
const USER_ID = 1000;
const HOME = '/home/user';
const USER_ENV = [
  `HOME=${HOME}`,
  `XDG_DATA_HOME=${HOME}/.local/share`,
  `XDG_CONFIG_HOME=${HOME}/.config`,
  `XDG_RUNTIME_DIR=${HOME}/run`,
  'PATH=/usr/bin:/bin',
  'NUVARI_CREDENTIAL_STORE=file',
];
const database = `${HOME}/.local/share/com.nuvari.desktop.v2/desktop-v2.sqlite3`;
// The installed MCP runtime and the marker of its acknowledgements and ready line.
const RUNTIME = ['/opt/nuvari/bin/nuvari-node', '/opt/nuvari/bin/sidecar/index.mjs'];
const RUNTIME_MARKER = '@@NUVARI_RUNTIME@@';
const READY_PREFIX = '[INFO] Desktop v2 MCP HTTP proxy listening on ';
// An MCP client over Streamable HTTP on the root's own Node.js (its fetch is the one Debian built):
// initialize, the initialized notification, tools/list and a call of echo; prints each JSON-RPC
// answer, in order, as one JSON array.
const HTTP_CLIENT = `
const url = process.argv[1];
let session;
async function post(message) {
  const headers = { 'content-type': 'application/json', accept: 'application/json, text/event-stream' };
  if (session) Object.assign(headers, { 'mcp-session-id': session, 'mcp-protocol-version': '2025-06-18' });
  const response = await fetch(url, { method: 'POST', headers, body: JSON.stringify(message) });
  session ??= response.headers.get('mcp-session-id');
  const text = await response.text();
  if (!response.ok) throw new Error(response.status + ' ' + text);
  const data = text.trimStart().startsWith('{') ? text : text.split('\\n').filter((line) => line.startsWith('data: ')).map((line) => line.slice(6)).join('');
  return data ? JSON.parse(data) : null;
}
const answers = [];
answers.push(await post({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'install-test', version: '1' } } }));
await post({ jsonrpc: '2.0', method: 'notifications/initialized' });
answers.push(await post({ jsonrpc: '2.0', id: 2, method: 'tools/list', params: {} }));
answers.push(await post({ jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'localtools__echo', arguments: { text: 'こんにちは over HTTP' } } }));
console.log(JSON.stringify(answers));
`;

// The arguments of unshare that run `command` in the root with apt's download folder, as `user`
// (root's uid 0, or USER_ID with USER_ENV).
function inRootArgs(root, command, { user = 0 } = {}) {
  return rootArgs(root, command, { binds: [downloads.bind], user, env: user === 0 ? rootEnv() : USER_ENV });
}

// runInRoot(root, command, { user, holdingDownloads }): its standard output; with holdingDownloads,
// under the downloads folder's lock.
function runInRoot(root, command, { holdingDownloads = false, ...options } = {}) {
  const unshare = ['unshare', ...inRootArgs(root, command, options)];
  const [program, ...args] = holdingDownloads ? [...downloads.holding, ...unshare] : unshare;
  return execFileSync(program, args, { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 });
}

// How long a wait for a child's line or reply may last: a guard against a child that hangs, not a
// judgement of its speed. The child's end ends the wait at once.
const HANG_MINUTES = 5;

// The lines of CHILD's output STREAM: seen, those so far, and next(predicate, what), the first line
// that matches. A wait fails, naming WHAT and then failureDetail(), once the child has ended and
// its output has all been read (its 'close'), where the predicate throws on a line, or after
// HANG_MINUTES.
function outputLines(child, stream, failureDetail) {
  const seen = [];
  const waiting = new Set();
  let ended = false;
  const settle = (waiter, line, why) => {
    waiting.delete(waiter);
    clearTimeout(waiter.timer);
    if (why === undefined) waiter.resolve(line);
    else waiter.reject(new Error(`${why}, before its ${waiter.what}${failureDetail()}`));
  };
  // Whether LINE settled WAITER.
  const offer = (waiter, line) => {
    let matches;
    try {
      matches = waiter.predicate(line);
    } catch (error) {
      settle(waiter, line, `the child wrote ${JSON.stringify(line)} (${error.message})`);
      return true;
    }
    if (matches) settle(waiter, line);
    return matches;
  };
  createInterface({ input: stream }).on('line', (line) => {
    seen.push(line);
    for (const waiter of [...waiting]) offer(waiter, line);
  });
  child.once('close', () => {
    ended = true;
    for (const waiter of [...waiting]) settle(waiter, null, 'the child ended');
  });
  return {
    seen,
    next: (predicate, what) => new Promise((resolve, reject) => {
      const waiter = { predicate, what, resolve, reject };
      if (seen.some((line) => offer(waiter, line))) return;
      if (ended) return settle(waiter, null, 'the child had ended');
      waiter.timer = setTimeout(() => settle(waiter, null, `${HANG_MINUTES} minutes passed`), HANG_MINUTES * 60_000);
      waiting.add(waiter);
    }),
  };
}

// The lines of a child's standard error: lines() so far, and next(predicate, what), the first line
// that matches.
function stderrLines(child) {
  const stderr = outputLines(child, child.stderr, () => `:\n${stderr.seen.join('\n')}`);
  return { lines: () => stderr.seen.join('\n'), next: stderr.next };
}

// A line-delimited JSON-RPC client of a child's standard streams: request() answers the reply
// with that id, or an error with none, which a server sends for a request it could not read
// (notifications and the server's own requests in between are skipped). ERRORS() is what the child
// has written to its standard error, shown where no reply comes.
function jsonRpcClient(child, errors) {
  const stdout = outputLines(child, child.stdout, () => `; its standard error:\n${errors()}`);
  // A write after the child has ended fails; the wait for its reply says that it ended.
  child.stdin.on('error', () => {});
  let next = 1;
  return {
    notify: (method) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', method })}\n`),
    async request(method, params) {
      const id = next++;
      child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', id, method, params })}\n`);
      const isReply = (line) => {
        const message = JSON.parse(line);
        return (message.id === id || (message.id === null && 'error' in message)) && !('method' in message);
      };
      return JSON.parse(await stdout.next(isReply, `reply to ${method}`));
    },
  };
}

describe('the package installed with apt-get in a clean root of the Debian release it was made on', {
  skip: process.getuid() !== 0 && 'needs root: installs in a chroot',
}, () => {
  let scratch;
  let root;
  before(async () => {
    assert.ok(deb, 'NUVARI_DEB names the package to install');
    release = releaseOf(osRelease);
    cache = rootCache(release);
    downloads = rootDownloads(cache);
    proxy = machineProxy();
    scratch = scratchOnDisk('nuvari-debian-root-', ROOT_ROOM, `the clean Debian ${DEBIAN_RELEASES[release].version} root`);
    // The root's user reaches its database from this side too.
    chmodSync(scratch, 0o755);
    root = join(scratch, 'root');
    await unpackCleanRoot(release, cache, root, proxy);
    mkdirSync(join(downloads.folder, 'partial'), { recursive: true });
    copyFileSync(deb, join(root, 'tmp', basename(deb)));
    mkdirSync(join(root, 'opt/upstream'), { recursive: true });
    copyFileSync(upstreamScript, join(root, 'opt/upstream/stdio_mcp_server.mjs'));
    mkdirSync(join(root, HOME, 'run'), { recursive: true, mode: 0o700 });
    for (const folder of [HOME, join(HOME, 'run')]) chownSync(join(root, folder), USER_ID, USER_ID);
  });
  after(() => {
    if (scratch) rmSync(scratch, { recursive: true, force: true });
  });

  test('apt-get installs the package and its Depends, the release\'s Node.js from Debian\'s archive among them', () => {
    const started = performance.now();
    try {
      runInRoot(root, ['apt-get', 'update', '-qq']);
    } catch (error) {
      assert.fail(`apt-get update failed in the root; ${proxyHint(proxy)}:\n${error.stderr}`);
    }
    // What the package recommends must come from the archive too: a default install (apt's
    // simulation of it) brings each in. The root gets the Depends alone, so that the agent's checks
    // below prove them enough, as they must be where Recommends are not installed; the
    // recommended packages' own Recommends would double the packages to unpack.
    const debInRoot = `/tmp/${basename(deb)}`;
    const simulated = runInRoot(root, ['apt-get', 'install', '-s', '-q', debInRoot]);
    const wouldInstall = new Set(simulated.match(/^Inst \S+/gm)?.map((line) => line.slice('Inst '.length)));
    const recommends = execFileSync('dpkg-deb', ['--field', deb, 'Recommends'], { encoding: 'utf8' }).trim();
    for (const choice of recommends ? recommends.split(/,\s*/) : []) {
      const names = choice.split('|').map((alternative) => alternative.trim().split(/[\s(]/)[0]);
      assert.ok(names.some((name) => wouldInstall.has(name)), `a default install brings in ${choice}`);
    }
    const installed = runInRoot(root, ['apt-get', 'install', '-y', '-q', '--no-install-recommends', debInRoot], { holdingDownloads: true });
    console.log(`# apt-get update and install in ${secondsSince(started)}`);
    // What the release's lists no longer name (an earlier point release's, a security update's
    // predecessor) leaves apt's downloads.
    runInRoot(root, ['apt-get', 'autoclean', '-q'], { holdingDownloads: true });
    assert.match(installed, /Setting up nuvari-desktop-v2 /);
    const versions = runInRoot(root, ['dpkg-query', '-W', '-f', '${Package} ${Version} ${Status}\\n', 'nuvari-desktop-v2', 'nodejs']);
    assert.match(versions, /^nuvari-desktop-v2 \S+ install ok installed$/m);
    const { version, node } = DEBIAN_RELEASES[release];
    assert.match(versions, new RegExp(`^nodejs ${node}\\.\\S+ install ok installed$`, 'm'), `Debian ${version} has Node.js ${node}`);
    assert.match(runInRoot(root, ['/usr/bin/node', '--version']), new RegExp(`^v${node}\\.`));
  });

  test('--database-migration-smoke', () => {
    const report = JSON.parse(runInRoot(root, ['/usr/bin/nuvari_desktop_v2', '--database-migration-smoke'], { user: USER_ID }));
    assert.ok(Number.isInteger(report.currentVersion) && report.currentVersion > 0, JSON.stringify(report));
    assert.equal(report.currentIntegrity, 'ok');
    assert.equal(report.preserved, true);
  });

  test('--credential-vault-smoke with the file store', () => {
    const report = JSON.parse(runInRoot(root, ['/usr/bin/nuvari_desktop_v2', '--credential-vault-smoke'], { user: USER_ID }));
    assert.deepEqual([report.write, report.read, report.delete], [true, true, true]);
    assert.match(report.backend, /^File store/);
  });

  test('--ai-client-config-smoke', () => {
    const report = JSON.parse(runInRoot(root, ['/usr/bin/nuvari_desktop_v2', '--ai-client-config-smoke'], { user: USER_ID }));
    assert.equal(report.isolated, true);
    assert.equal(report.verifiedCount, report.verifiedClients.length);
    assert.ok(report.verifiedCount > 0);
  });

  test('--mcp-proxy lists and calls the tools of a stdio upstream through the packed runtime', async () => {
    // A first run makes the user's database; then its only served server is the small upstream
    // (on the root's Node.js), and the seeded public one is switched off.
    runInRoot(root, ['/usr/bin/nuvari_desktop_v2', '--mcp-proxy'], { user: USER_ID });
    const at = "'2026-01-01T00:00:00+00:00'";
    execFileSync('setpriv', [`--reuid=${USER_ID}`, `--regid=${USER_ID}`, '--clear-groups', 'sqlite3', join(root, database),
      'UPDATE mcp_server SET is_enabled=0 WHERE id=1;' +
      `INSERT INTO mcp_server(id,name,slug,server_type,created_at,updated_at) VALUES(10,'localtools','localtools','OFFICIAL',${at},${at});` +
      'INSERT INTO mcp_connection(id,server_id,secret_id,name,slug,transport_type,command,args,created_at,updated_at) VALUES' +
      `(10,10,1,'local','localtools','STDIO','/usr/bin/node','["/opt/upstream/stdio_mcp_server.mjs"]',${at},${at});` +
      `INSERT INTO mcp_tool(id,connection_id,name,description,created_at,updated_at) VALUES(100,10,'echo','echoes',${at},${at}),(101,10,'add','adds',${at},${at});`]);

    const proxy = spawn('unshare', inRootArgs(root, ['/usr/bin/nuvari_desktop_v2', '--mcp-proxy', '--server', 'localtools'], { user: USER_ID }), { stdio: ['pipe', 'pipe', 'pipe'] });
    let errors = '';
    proxy.stderr.on('data', (chunk) => {
      errors += chunk;
    });
    const exited = new Promise((resolve) => proxy.once('exit', resolve));
    try {
      const client = jsonRpcClient(proxy, () => errors);
      const initialized = await client.request('initialize', { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'install-test', version: '1' } });
      assert.equal(initialized.result?.serverInfo?.name, 'nuvari-mcp-runtime', JSON.stringify(initialized));
      client.notify('notifications/initialized');
      const listed = await client.request('tools/list', {});
      assert.deepEqual(listed.result?.tools?.map((tool) => tool.name), ['localtools__echo', 'localtools__add'], JSON.stringify(listed));
      const text = `こんにちは from Debian ${DEBIAN_RELEASES[release].version}`;
      const called = await client.request('tools/call', { name: 'localtools__echo', arguments: { text } });
      assert.deepEqual(called.result?.content, [{ type: 'text', text }], JSON.stringify(called));
    } finally {
      proxy.stdin.end();
    }
    assert.equal(await exited, 0, errors);
    assert.match(errors, /@@NUVARI_RUNTIME@@applied:0/);
  });

  test('the packed runtime in HTTP mode serves an MCP client on the root\'s Node.js', async () => {
    // Started as the agent starts it for every AI client, configured with the small upstream; the
    // client runs as the same user, since the runtime refuses connections of other accounts.
    const mode = ['NUVARI_MCP_HTTP_SERVER=1', 'NUVARI_MCP_HTTP_PORT=0'];
    const runtime = spawn('unshare', inRootArgs(root, [...mode, ...RUNTIME], { user: USER_ID }), { stdio: ['pipe', 'ignore', 'pipe'] });
    const stderr = stderrLines(runtime);
    const exited = new Promise((resolve) => runtime.once('exit', resolve));
    try {
      const runtimeConfig = {
        configs: [{ name: 'localtools', transportType: 'STDIO', command: '/usr/bin/node', args: ['/opt/upstream/stdio_mcp_server.mjs'], env: {}, sensitiveValues: [] }],
        tools: [],
        toolEmbeddings: {},
        dynamicSearch: false,
        policies: { localtools: { request: 'off', response: 'off', toon: false } },
      };
      runtime.stdin.write(`${JSON.stringify({ generation: 1, runtime: runtimeConfig })}\n`);
      assert.equal(await stderr.next((line) => line.startsWith(RUNTIME_MARKER), 'acknowledgement'), `${RUNTIME_MARKER}applied:1`);
      const url = (await stderr.next((line) => line.startsWith(READY_PREFIX), 'ready line')).slice(READY_PREFIX.length);
      assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/mcp$/);

      const { stdout } = await promisify(execFile)('unshare', inRootArgs(root, ['/usr/bin/node', '--input-type=module', '-e', HTTP_CLIENT, url], { user: USER_ID }), { encoding: 'utf8' });
      const [initialized, listed, called] = JSON.parse(stdout);
      assert.equal(initialized.result?.serverInfo?.name, 'nuvari-mcp-runtime', JSON.stringify(initialized));
      assert.deepEqual(listed.result?.tools?.map((tool) => tool.name), ['localtools__echo', 'localtools__add'], JSON.stringify(listed));
      assert.deepEqual(called.result?.content, [{ type: 'text', text: 'こんにちは over HTTP' }], JSON.stringify(called));
    } finally {
      runtime.stdin.end();
    }
    assert.equal(await exited, 0, stderr.lines());
  });
});
