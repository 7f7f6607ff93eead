#!/usr/bin/env node
// node scripts/demo/demo.mjs [--once]   (what `make run` starts, after building the dev preset)
//
// The agent's job on one machine: the test organisation (testbed/) and the agent (the hooks build,
// configured from the testbed's description line) in a sandboxed home folder, never the user's
// own: build/demo/home, or DEMO_HOME (a new or empty folder, or one an earlier demo made). Step by
// step it shows the panel, a sign-in as alice, the device sync writing the AI tools' telemetry
// settings, and the MCP runtime serving the catalogue's offline server to an MCP client, with the
// audit row that the call leaves. Then it keeps everything running until Ctrl+C, or, with --once,
// stops at once. Either way every process it started is stopped before it exits.
//
// DISPLAY set: the panel opens on the user's display. Without one it runs under Xvfb and the
// panel's picture goes to build/demo/panel.png once the page has drawn the sync's answer
// (panel-stale.png when it never does). DEMO_BROWSER=chromium|scripted chooses the sign-in
// browser (default: Chromium with a throw-away profile when a display and Chromium are there).
import { randomUUID } from 'node:crypto';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync, chmodSync } from 'node:fs';
import { homedir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ControlClient } from './control_client.mjs';
import { listAndCall } from './mcp_client.mjs';
import { clickTrayIcon, takePanelPicture } from './panel.mjs';
import { ProcessGroup } from './process_group.mjs';
import { freePort, runCommand, sqlite, waitFor } from './util.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const work = join(root, 'build', 'demo');
const agentExecutable = join(root, 'build', 'dev', 'bin', 'nuvari_desktop_v2');
const busConfiguration = join(root, 'tests', 'tools', 'private-bus.conf');
const appId = 'com.nuvari.desktop.v2';
const homeMarker = '.nuvari-demo-home';
const once = process.argv.includes('--once');
const stepCount = 7;
let stepNumber = 0;

function step(title) {
  stepNumber += 1;
  process.stdout.write(`\n[${stepNumber}/${stepCount}] ${title}\n`);
}

function say(text) {
  process.stdout.write(`    ${text}\n`);
}

// The outcome of each step, for whoever checks the run (build/demo/outcome.json).
const outcome = {};
function record(name, value) {
  outcome[name] = value;
  writeFileSync(join(work, 'outcome.json'), `${JSON.stringify(outcome, null, 2)}\n`);
}

// The sandbox's home: never the user's own, and never a folder with someone else's files in it.
function prepareHome() {
  const home = process.env.DEMO_HOME ? resolve(process.env.DEMO_HOME) : join(work, 'home');
  if (home === resolve(homedir()) || resolve(homedir()).startsWith(`${home}/`)) {
    throw new Error(`DEMO_HOME ${home} holds your own home folder; the demo needs a sandbox`);
  }
  if (existsSync(home) && readdirSync(home).length > 0 && !existsSync(join(home, homeMarker))) {
    throw new Error(`DEMO_HOME ${home} is not empty and no earlier demo made it; name a new or empty folder`);
  }
  rmSync(home, { recursive: true, force: true });
  mkdirSync(home, { recursive: true });
  writeFileSync(join(home, homeMarker), 'made by the Nuvari demo; removed and made again at its next run\n');
  return home;
}

function agentEnvironment(home, displayEnvironment) {
  return {
    PATH: process.env.PATH,
    LANG: process.env.LANG ?? 'C.UTF-8',
    HOME: home,
    XDG_DATA_HOME: join(home, '.local', 'share'),
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_STATE_HOME: join(home, '.local', 'state'),
    XDG_RUNTIME_DIR: join(work, 'run'),
    NUVARI_TEST_CONFIG: join(work, 'test-config.json'),
    // A sandbox has no keyring of its own; the agent keeps its keys as files in the sandbox.
    NUVARI_CREDENTIAL_STORE: 'file',
    ...displayEnvironment,
  };
}

async function startTestbed(group) {
  const testbed = group.spawn('testbed', process.execPath,
    [join(root, 'tests', 'tools', 'agent-testbed.mjs'), '--config', join(work, 'test-config.json'),
      '--data-dir', join(work, 'testbed')],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const line = await testbed.firstLine();
  return JSON.parse(line);
}

// The demo organisation: the testbed's acme with a catalogue that holds one server working offline
// (ours, over stdio), and a device policy that enforces all three tools' telemetry settings.
async function configureOrganization(control) {
  const organization = await control('GET', '/orgs/acme');
  const offline = {
    ...organization.catalog[0],
    id: 'demo-tools',
    managerCanonicalCatalogId: 'canonical-demo-tools',
    name: 'Demo tools',
    description: 'echo and add, served over stdio without any network',
    transportType: 'STDIO',
    tools: [
      { name: 'echo', description: 'Answers the given text unchanged', allowed: true, riskLevel: 'LOW', accessMode: 'READ' },
      { name: 'add', description: 'Adds two numbers', allowed: true, riskLevel: 'LOW', accessMode: 'READ' },
    ],
    connectionTemplate: { transportType: 'STDIO', command: process.execPath,
      args: [join(root, 'testbed', 'stdio_mcp_server.mjs')], url: null, authType: 'NONE', inputFields: [] },
    piiPolicy: { request: 'DETECT', response: 'DETECT' },
  };
  const policy = { ...organization.policy, enforced: { ...organization.policy.enforced, 'gemini-cli': true } };
  await control('PATCH', '/orgs/acme', { catalog: [...organization.catalog, offline], policy });
  return offline;
}

// The catalogue's offline server with its connection in the agent's database (the agent applies the
// catalogue to the servers its database holds and adds none itself), and the organisation that
// the agent remembers from an earlier connection.
function seedDatabase(database, item, managerUrl) {
  const now = new Date().toISOString().replace('Z', '+00:00');
  const text = (value) => `'${String(value).replaceAll("'", "''")}'`;
  sqlite(database, [
    'BEGIN',
    `INSERT INTO app_setting(key,value) VALUES('lastManagerUrl',${text(managerUrl)}) ` +
      'ON CONFLICT(key) DO UPDATE SET value=excluded.value',
    // The seeded Context7 server lives on the internet; the sandbox runs offline.
    `UPDATE mcp_server SET is_enabled=0, updated_at=${text(now)} WHERE slug='context7'`,
    'INSERT INTO mcp_server(name,slug,description,server_type,is_enabled,dynamic_search_enabled,created_at,updated_at) ' +
      `VALUES(${text(item.name)},'demo',${text(item.description)},'CUSTOM',1,0,${text(now)},${text(now)})`,
    'INSERT INTO mcp_connection(server_id,secret_id,name,slug,transport_type,command,args,auth_type,is_enabled,' +
      'created_at,updated_at,manager_catalog_id) ' +
      `SELECT id,1,${text(item.name)},'tools','STDIO',${text(item.connectionTemplate.command)},` +
      `${text(JSON.stringify(item.connectionTemplate.args))},'NONE',1,${text(now)},${text(now)},${text(item.id)} ` +
      "FROM mcp_server WHERE slug='demo'",
    'COMMIT',
  ].join(';\n'));
}

// The display the panel opens on: the user's own, or else an X server of the sandbox's own. The
// session bus is the user's where they have one on their display; a bus of the sandbox's own
// otherwise (a missing bus would make GLib launch one that nobody stops). That bus has the tests'
// configuration (tests/tools/private-bus.conf), which names no service folder: the machine's
// session configuration would have it start the machine's desktop services on demand (the
// keyring, dconf, the accessibility bus, systemd's user manager), with the sandbox's home and
// beyond the demo's stop. The names it could start are listed in the outcome: none but the bus's.
async function chooseDisplay(group, sandboxEnvironment) {
  const environment = {};
  let headless = false;
  if (process.env.DISPLAY) {
    say(`the panel opens on your display ${process.env.DISPLAY}`);
    environment.DISPLAY = process.env.DISPLAY;
    if (process.env.XAUTHORITY) environment.XAUTHORITY = process.env.XAUTHORITY;
  } else {
    const xvfb = group.spawn('Xvfb', 'Xvfb', ['-displayfd', '3', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
      { env: sandboxEnvironment, stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
    environment.DISPLAY = `:${(await xvfb.firstLine(3)).trim()}`;
    headless = true;
    say(`no display: the panel runs under Xvfb on ${environment.DISPLAY}`);
  }
  let bus = null;
  if (process.env.DISPLAY && process.env.DBUS_SESSION_BUS_ADDRESS) {
    environment.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  } else {
    const daemon = group.spawn('dbus-daemon', 'dbus-daemon',
      [`--config-file=${busConfiguration}`, '--nofork', '--nopidfile', `--address=unix:path=${join(work, 'run', 'bus')}`,
        '--print-address=1'],
      { env: sandboxEnvironment, stdio: ['ignore', 'pipe', 'ignore'] });
    environment.DBUS_SESSION_BUS_ADDRESS = (await daemon.firstLine()).trim();
    bus = { address: environment.DBUS_SESSION_BUS_ADDRESS, activatable: activatableNames(environment.DBUS_SESSION_BUS_ADDRESS) };
    say(`a session bus of the sandbox's own, which starts nothing on demand: ${bus.address}`);
  }
  return { headless, environment, bus };
}

// The names that the bus at `address` would start a program for when called.
function activatableNames(address) {
  const listed = runCommand('dbus-send', [`--bus=${address}`, '--print-reply', '--dest=org.freedesktop.DBus',
    '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListActivatableNames']);
  if (!listed.ok) throw new Error(`the sandbox's bus does not answer: ${listed.stderr.trim()}`);
  return [...listed.stdout.matchAll(/^\s*string "([^"]*)"$/gm)].map((match) => match[1]);
}

function chooseBrowser(display) {
  const asked = process.env.DEMO_BROWSER;
  if (asked === 'scripted' || display.headless) return 'scripted';
  const chromium = ['chromium', 'chromium-browser', 'google-chrome'].find((name) => runCommand('which', [name]).ok);
  if (asked === 'chromium' && !chromium) throw new Error('DEMO_BROWSER=chromium, but no Chromium is installed');
  return chromium ?? 'scripted';
}

// The SPKI hash of the testbed's server certificate, which the throw-away browser profile trusts.
function serverKeyHash(info) {
  const certificate = join(info.dataDir, 'tls', 'server.pem');
  const key = runCommand('openssl', ['x509', '-in', certificate, '-noout', '-pubkey']);
  const der = runCommand('openssl', ['pkey', '-pubin', '-outform', 'der'], key.stdout, 'buffer');
  return runCommand('openssl', ['dgst', '-sha256', '-binary'], der.stdout, 'buffer').stdout.toString('base64');
}

async function signIn(agent, info, browser, group, environment) {
  const before = (await agent.events()).filter((event) => event.event === 'auth-callback-success').length;
  const url = await agent.invoke('auth_login');
  say(`the agent opens its one-time sign-in page, which leads to the organisation's: ${url.split('/start/')[0]}/start/…`);
  if (browser === 'scripted') {
    say('the testbed\'s scripted browser signs in as alice (no display or Chromium here, or DEMO_BROWSER=scripted)');
    const control = info.controlUrl;
    const answer = await fetch(`${control}/sign-in`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ url, username: 'alice', deliver: true }),
    }).then((response) => response.json());
    for (const visited of answer.steps ?? []) say(`  browser: ${visited.method} ${visited.url.split('?')[0]} → ${visited.status}`);
  } else {
    const rules = Object.entries(info.hosts).map(([host, port]) => `MAP ${host}:443 127.0.0.1:${port}`).join(', ');
    rmSync(join(work, 'browser'), { recursive: true, force: true });
    // Chromium refuses root without this; as root there is no user to shield from the page anyway.
    const rootOnly = process.getuid() === 0 ? ['--no-sandbox'] : [];
    group.spawn('browser', browser, [...rootOnly, `--user-data-dir=${join(work, 'browser')}`, '--no-first-run',
      '--no-default-browser-check', `--host-resolver-rules=${rules}`,
      `--ignore-certificate-errors-spki-list=${serverKeyHash(info)}`, url], { env: environment, stdio: 'ignore' });
    say(`${browser} shows the sign-in page: sign in as "alice" (no password)`);
  }
  await waitFor(async () => (await agent.events()).filter((event) => event.event === 'auth-callback-success').length > before,
    browser === 'scripted' ? 60_000 : 600_000, 'the sign-in to finish');
  const profile = await agent.invoke('auth_get_profile');
  say(`signed in: ${profile.name} <${profile.email}>`);
  return profile;
}

const telemetryFiles = [
  ['Claude Code', '.claude/settings.json'],
  ['Codex', '.codex/config.toml'],
  ['Gemini CLI', '.gemini/settings.json'],
];

async function deviceSync(home, control) {
  const written = () => telemetryFiles.filter(([, file]) => existsSync(join(home, file)));
  const done = await waitFor(() => written().length === telemetryFiles.length, 45_000).then(() => true, () => false);
  const devices = await control('GET', '/orgs/acme/devices');
  for (const [tool, file] of telemetryFiles) {
    const path = join(home, file);
    if (!existsSync(path)) {
      say(`${tool}: ~/${file} not written`);
      continue;
    }
    const endpoint = readFileSync(path, 'utf8').match(/https:\/\/otlp\.[^"'\s/]+/)?.[0] ?? '(no endpoint)';
    say(`${tool}: ~/${file} now sends telemetry to ${endpoint}`);
  }
  if (!done) {
    say(devices.length === 0
      ? 'no device was registered and no settings were written within 45 s (the agent\'s app.log tells why)'
      : 'the device is registered, but the sync has not written every tool\'s settings within 45 s');
  } else {
    say(`device registered at the organisation: ${devices.map((device) => device.deviceId ?? device.id).join(', ')}`);
  }
  return { devices: devices.length, files: written().map(([, file]) => file) };
}

// How long the panel's picture may wait for the page to draw the agent's answer.
const panelPictureTimeoutMs = 30_000;

function sayPanelPicture({ state, picture, rows, error }) {
  const drawn = rows.join('; ') || 'none';
  const within = `within ${panelPictureTimeoutMs / 1000} s`;
  if (state === 'none') say(`no picture of the panel: ${error}`);
  else if (state === 'current') say(`the panel's picture, taken once the page drew that answer (its rows: ${drawn}): ${picture}`);
  else if (state === 'stale') say(`the panel's picture is stale: ${within} the page did not draw that answer (its rows: ${drawn}): ${picture}`);
  else say(`the panel's picture is stale: ${within} it never showed the whole page (blank, or cut short): ${picture}`);
}

async function useRuntime(port) {
  const url = `http://127.0.0.1:${port}/mcp`;
  await waitFor(async () => fetch(url, { method: 'GET' }).then(() => true, () => false), 30_000, `the MCP runtime on ${url}`);
  say(`the MCP runtime serves ${url}`);
  const listing = await listAndCall(url);
  say(`tools/list: ${listing.tools.join(', ')}`);
  const echo = listing.tools.find((name) => name.endsWith('__echo'));
  if (!echo) throw new Error('the runtime lists no echo tool of the catalogue\'s offline server');
  const { call } = await listAndCall(url, echo, { text: 'こんにちは from the demo' });
  say(`tools/call ${echo}: ${call.content.map((part) => part.text).join(' ')}`);
  return { url, tools: listing.tools, called: echo, answer: call.content[0]?.text };
}

// The runtime names a tool `{server}__{tool}`; the audit row keeps the upstream's own name.
async function auditRow(database, runtimeToolName) {
  const toolName = runtimeToolName.split('__').pop();
  const query = 'SELECT a.tool_name AS toolName, a.connection_name AS connection, a.method, a.is_success AS isSuccess, ' +
    'a.client_name AS client, a.owner_subject AS owner, a.sync_status AS syncStatus, a.created_at AS createdAt ' +
    "FROM audit_log a JOIN mcp_server s ON s.id=a.server_id WHERE s.slug='demo' AND " +
    `a.tool_name='${toolName.replaceAll("'", "''")}' ORDER BY a.id DESC LIMIT 1`;
  let row = null;
  await waitFor(() => {
    row = JSON.parse(sqlite(database, query, true) || '[]')[0] ?? null;
    return row !== null;
  }, 20_000, 'the audit row of the call');
  say(`audit_log: ${JSON.stringify(row)}`);
  return row;
}

async function main() {
  mkdirSync(join(work, 'run'), { recursive: true });
  chmodSync(join(work, 'run'), 0o700);
  rmSync(join(work, 'outcome.json'), { force: true });
  const runId = randomUUID();
  const group = new ProcessGroup(runId);
  let stopping = false;
  const stop = async (code) => {
    if (stopping) return;
    stopping = true;
    process.stdout.write('\nstopping every process the demo started...\n');
    await group.stopAll();
    process.stdout.write('stopped.\n');
    process.exit(code);
  };
  for (const signal of ['SIGINT', 'SIGTERM']) process.on(signal, () => stop(130));
  // A throw outside the steps (in an event's handler, or while a stop is under way) stops every
  // process the demo started all the same, rather than ending the demo with them left running.
  process.on('uncaughtException', (error) => {
    if (stopping) return;
    process.stderr.write(`\ndemo failed: ${error.message}\n`);
    stop(1);
  });

  try {
    const home = prepareHome();
    const mcpPort = await freePort();
    writeFileSync(join(work, 'test-config.json'), `${JSON.stringify({
      systemRoot: join(work, 'system'),
      headlessControlSocket: join(work, 'run', 'control.sock'),
      openedUrlsFile: join(work, 'opened-urls.txt'),
      mcpRuntimePort: mcpPort,
    })}\n`, { mode: 0o600 });

    step('the test organisation');
    const info = await startTestbed(group);
    const control = async (method, path, body) => {
      const response = await fetch(`${info.controlUrl}${path}`, {
        method, headers: body ? { 'content-type': 'application/json' } : {}, body: body ? JSON.stringify(body) : undefined,
      });
      if (!response.ok) throw new Error(`${method} ${path}: HTTP ${response.status}`);
      return response.status === 204 ? null : response.json();
    };
    const item = await configureOrganization(control);
    const organization = info.organizations.find((entry) => entry.slug === 'acme');
    say(`organisation acme at ${organization.managerUrl}, sign-in at ${info.authBase} (all on 127.0.0.1)`);
    say(`users ${organization.users.join(', ')}; catalogue: ${(await control('GET', '/orgs/acme')).catalog.map((entry) => entry.id).join(', ')}`);
    record('testbed', { managerUrl: organization.managerUrl, controlUrl: info.controlUrl });

    step('the sandbox');
    say(`home folder ${home} (your own is never touched)`);
    for (const folder of ['.claude/projects/demo', '.codex/sessions/demo', '.gemini']) mkdirSync(join(home, folder), { recursive: true });
    say('it holds the folders that Claude Code, Codex and Gemini CLI leave after use');
    const display = await chooseDisplay(group, agentEnvironment(home, {}));
    const environment = { ...agentEnvironment(home, display.environment), NUVARI_DEMO_RUN: runId };
    const first = runCommand(agentExecutable, ['--autostart-smoke'], '', 'utf8', { ...environment, NUVARI_UI_BACKEND: 'headless' });
    if (!first.ok) throw new Error(`the agent's first start failed: ${first.stderr}`);
    const database = join(home, '.local', 'share', appId, 'desktop-v2.sqlite3');
    seedDatabase(database, item, `${organization.managerUrl}/t/acme`);
    say(`database ${database}: remembers acme, holds the catalogue's "${item.name}" server (Context7 switched off: it needs the internet)`);
    record('sandbox', { home, database, bus: display.bus });

    step('the agent');
    const agentProcess = group.spawn('agent', agentExecutable, [], {
      env: environment, stdio: ['ignore', 'ignore', 'pipe'],
    });
    agentProcess.keepStderr();
    const agent = await ControlClient.connect(join(work, 'run', 'control.sock'), agentProcess, 60_000);
    group.onStop(async () => agent.exit());
    await clickTrayIcon(agent);
    const shown = await waitFor(async () => (await agent.request({ op: 'windowState' })).visible === true, 5_000)
      .then(() => true, () => false);
    say(shown ? 'the agent runs with its tray icon; a click on it opened the panel'
      : 'the agent runs with its tray icon; a click on it opened the panel, which hid again as it does '
        + 'when it loses the focus (no window manager gives it one here)');

    record('agent', { pid: agentProcess.pid });

    step('the sign-in');
    const browser = chooseBrowser(display);
    const profile = await signIn(agent, info, browser, group, environment);
    record('signIn', { browser, profile });

    step('the device sync');
    const changes = async () => (await agent.events()).filter((event) => event.event === 'tray-state-changed').length;
    const changedBefore = await changes();
    record('deviceSync', await deviceSync(home, control));
    // The agent says that the tray's state changed once a sync cycle has ended, after it wrote the
    // tools' settings; the panel asks for the status again on each such event, and draws the answer
    // some time after the demo has its own: the picture waits for the page's rows of that answer.
    await waitFor(async () => (await changes()) > changedBefore, 10_000).catch(() => {});
    // Under Xvfb, the answer said is the one that the panel's picture was judged against.
    const panel = display.headless ? await takePanelPicture(agent, work, panelPictureTimeoutMs) : null;
    const { tools } = panel?.tools ? panel : await agent.invoke('tray_get_status');
    say(`the panel's answer (tray_get_status): ${tools.map((tool) => `${tool.label} ${tool.report?.state ?? '—'}`).join(', ') || 'no AI tool'}`);
    if (panel) {
      sayPanelPicture(panel);
      record('panel', panel);
    }

    step('the MCP runtime');
    const runtime = await useRuntime(mcpPort);
    record('runtime', runtime);

    step('the audit row');
    record('audit', await auditRow(database, runtime.called));

    if (once) return stop(0);
    process.stdout.write('\nEverything keeps running: use the panel, or call the runtime yourself:\n' +
      `    node scripts/demo/mcp_client.mjs ${runtime.url} ${runtime.called} '{"text":"hi"}'\n` +
      'Press Ctrl+C to stop every process the demo started.\n');
    agentProcess.onExit((code) => {
      process.stdout.write(`\nthe agent ended (${code}).\n`);
      stop(code === 0 ? 0 : 1);
    });
  } catch (error) {
    process.stderr.write(`\ndemo failed: ${error.message}\n`);
    const log = group.stderrOf('agent');
    if (log) process.stderr.write(`the agent's last output:\n${log.slice(-2000)}\n`);
    await stop(1);
  }
}

await main();
