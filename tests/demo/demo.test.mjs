// `make run`'s demo, run as a newcomer without a display or a browser runs it: under Xvfb, signed
// in by the testbed's scripted browser, stopped with Ctrl+C (SIGINT) once it has shown everything.
// Each step's outcome is checked in the sandbox itself, not only in what the demo prints.
import { spawn, spawnSync } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { connect } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { distinctPixelBytes } from '../../scripts/demo/util.mjs';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
const demoScript = join(root, 'scripts', 'demo', 'demo.mjs');
const work = join(root, 'build', 'demo');

// The demo's environment: a home of its own standing in for the user's, no display, no browser.
function demoEnvironment(scratch, extra = {}) {
  const environment = { ...process.env, HOME: join(scratch, 'user-home'), DEMO_BROWSER: 'scripted', ...extra };
  delete environment.DISPLAY;
  delete environment.WAYLAND_DISPLAY;
  delete environment.DBUS_SESSION_BUS_ADDRESS;
  return environment;
}

// A demo that has not ended by then hangs; it is killed and its run fails.
const DEMO_DEADLINE_MS = 240_000;

// Runs the demo; `untilLine` sends SIGINT once a line of its output matches.
function runDemo(environment, untilLine = null) {
  return new Promise((resolvePromise) => {
    const child = spawn(process.execPath, [demoScript], { env: environment, stdio: ['ignore', 'pipe', 'pipe'] });
    const deadline = setTimeout(() => child.kill('SIGKILL'), DEMO_DEADLINE_MS);
    let output = '';
    let interrupted = false;
    const collect = (chunk) => {
      output += chunk;
      process.stdout.write(chunk);
      if (untilLine && !interrupted && untilLine.test(output)) {
        interrupted = true;
        child.kill('SIGINT');
      }
    };
    child.stdout.on('data', collect);
    child.stderr.on('data', collect);
    child.once('exit', (code) => {
      clearTimeout(deadline);
      resolvePromise({ code, output, interrupted });
    });
  });
}

// Processes of this user still running something of the demo's sandbox.
function leftRunning(sandbox) {
  const marks = [join(work, 'test-config.json'), sandbox];
  const found = [];
  for (const entry of readdirSync('/proc').filter((name) => /^\d+$/.test(name))) {
    try {
      const text = ['cmdline', 'environ'].map((file) => readFileSync(`/proc/${entry}/${file}`, 'latin1')).join('\0');
      if (marks.some((mark) => text.includes(mark)) && Number(entry) !== process.pid) found.push(entry);
    } catch {
      // Ended meanwhile, or another user's.
    }
  }
  return found;
}

function portOpen(port) {
  return new Promise((resolvePromise) => {
    const socket = connect(port, '127.0.0.1');
    socket.once('connect', () => {
      socket.destroy();
      resolvePromise(true);
    });
    socket.once('error', () => resolvePromise(false));
  });
}

describe('the demo, headless, to its end', () => {
  let scratch;
  let sandbox;
  let run;
  let outcome;

  before(async () => {
    scratch = mkdtempSync(join(tmpdir(), 'nuvari-demo-test-'));
    sandbox = join(scratch, 'sandbox');
    mkdirSync(join(scratch, 'user-home'));
    run = await runDemo(demoEnvironment(scratch, { DEMO_HOME: sandbox }), /Press Ctrl\+C/);
    outcome = JSON.parse(readFileSync(join(work, 'outcome.json'), 'utf8'));
  });
  after(() => rmSync(scratch, { recursive: true, force: true }));

  test('prints every step in order, and Ctrl+C ends it', () => {
    assert.ok(run.interrupted, 'the demo never said that everything runs');
    assert.equal(run.code, 130);
    const numbers = [...run.output.matchAll(/^\[(\d)\/7\]/gm)].map((match) => Number(match[1]));
    assert.deepEqual(numbers, [1, 2, 3, 4, 5, 6, 7]);
    assert.match(run.output, /stopped\.\n$/);
  });

  test('leaves nothing running', async () => {
    assert.deepEqual(leftRunning(sandbox), []);
    assert.equal(await portOpen(new URL(outcome.runtime.url).port), false);
    assert.equal(await portOpen(new URL(outcome.testbed.controlUrl).port), false);
  });

  test('keeps to its sandbox', () => {
    assert.deepEqual(readdirSync(join(scratch, 'user-home')), []);
    assert.equal(outcome.sandbox.home, sandbox);
    assert.ok(outcome.sandbox.database.startsWith(`${sandbox}/.local/share/`));
  });

  // The machine's session configuration would list its desktop services here (the keyring, dconf,
  // the accessibility bus, systemd's user manager), each started with the sandbox's environment.
  test('runs the agent on a session bus of its own that starts nothing on demand', () => {
    assert.ok(outcome.sandbox.bus.address.startsWith(`unix:path=${join(work, 'run', 'bus')},`), outcome.sandbox.bus.address);
    assert.deepEqual(outcome.sandbox.bus.activatable, ['org.freedesktop.DBus']);
  });

  test('signs alice in through the organisation\'s provider', () => {
    assert.equal(outcome.signIn.browser, 'scripted');
    assert.equal(outcome.signIn.profile.subject, 'acme-user-alice');
    assert.match(run.output, /browser: POST https:\/\/login\.nuvari\.test\/realms\/tenant-acme\/interaction\/\S+\/login → 303/);
  });

  // The demo's own tray_get_status is answered before the page has drawn the same answer: the
  // picture waits for the page's rows of the three tools, read from the page itself.
  test('writes the panel\'s picture under Xvfb once the page shows the three tools\' rows it names', () => {
    const picture = readFileSync(join(work, 'panel.png'));
    assert.equal(picture.subarray(1, 4).toString(), 'PNG');
    assert.ok(picture.readUInt32BE(16) > 0 && picture.readUInt32BE(20) > 0);
    assert.ok(distinctPixelBytes(picture) > 32, 'the picture is blank');
    assert.match(run.output, /the panel's answer \(tray_get_status\): Claude Code configured, Codex configured, Gemini CLI configured\n/);
    assert.equal(outcome.panel.state, 'current');
    assert.deepEqual(outcome.panel.rows, ['Claude Code 記録', 'Codex 記録', 'Gemini CLI 記録']);
    assert.ok(run.output.includes(`the panel's picture, taken once the page drew that answer (its rows: ${outcome.panel.rows.join('; ')}): ${join(work, 'panel.png')}\n`), run.output);
    assert.equal(existsSync(join(work, 'panel-stale.png')), false);
  });

  test('the device sync registers the device and writes the three tools\' telemetry settings', () => {
    for (const file of ['.claude/settings.json', '.codex/config.toml', '.gemini/settings.json']) {
      assert.match(readFileSync(join(sandbox, file), 'utf8'), /https:\/\/otlp\.acme\.orgs\.nuvari\.test/, file);
    }
    assert.ok(outcome.deviceSync.devices >= 1);
  });

  test('the runtime serves the catalogue\'s offline server to an MCP client', () => {
    assert.deepEqual(outcome.runtime.tools, ['demo-tools__echo', 'demo-tools__add']);
    assert.equal(outcome.runtime.called, 'demo-tools__echo');
    assert.equal(outcome.runtime.answer, 'こんにちは from the demo');
  });

  test('the call leaves its audit row, owned by alice', () => {
    const rows = JSON.parse(spawnSync('sqlite3', ['-json', outcome.sandbox.database,
      "SELECT tool_name, is_success, client_name, owner_subject FROM audit_log WHERE method='tools/call'"],
    { encoding: 'utf8' }).stdout || '[]');
    assert.deepEqual(rows, [{ tool_name: 'echo', is_success: 1, client_name: 'nuvari-demo-client', owner_subject: 'acme-user-alice' }]);
    assert.equal(outcome.audit.owner, 'acme-user-alice');
  });
});

describe('Ctrl+C in the middle of a step', () => {
  for (const [name, line] of [['while the agent starts', /^\[3\/7\]/m], ['while alice signs in', /^\[4\/7\]/m]]) {
    test(`stops every process ${name}`, async () => {
      const scratch = mkdtempSync(join(tmpdir(), 'nuvari-demo-interrupted-'));
      try {
        mkdirSync(join(scratch, 'user-home'));
        const sandbox = join(scratch, 'sandbox');
        const { code, output, interrupted } = await runDemo(demoEnvironment(scratch, { DEMO_HOME: sandbox }), line);
        assert.ok(interrupted);
        assert.equal(code, 130, output);
        assert.match(output, /stopped\.\n$/);
        assert.deepEqual(leftRunning(sandbox), []);
      } finally {
        rmSync(scratch, { recursive: true, force: true });
      }
    });
  }
});

describe('a sandbox that is not one', () => {
  const cases = [
    ['your own home folder', (scratch) => join(scratch, 'user-home')],
    ['a folder above it', (scratch) => scratch],
    ['a folder with files the demo did not make', (scratch) => join(scratch, 'papers')],
  ];
  for (const [name, folderOf] of cases) {
    test(`is refused: ${name}`, async () => {
      const scratch = mkdtempSync(join(tmpdir(), 'nuvari-demo-refused-'));
      try {
        mkdirSync(join(scratch, 'user-home'));
        mkdirSync(join(scratch, 'papers'));
        writeFileSync(join(scratch, 'papers', 'thesis.txt'), 'keep me');
        writeFileSync(join(scratch, 'user-home', '.bashrc'), 'keep me too');
        const { code, output } = await runDemo(demoEnvironment(scratch, { DEMO_HOME: folderOf(scratch) }));
        assert.equal(code, 1);
        assert.match(output, /demo failed: DEMO_HOME .* (holds your own home folder|is not empty and no earlier demo made it)/);
        assert.equal(readFileSync(join(scratch, 'papers', 'thesis.txt'), 'utf8'), 'keep me');
        assert.equal(readFileSync(join(scratch, 'user-home', '.bashrc'), 'utf8'), 'keep me too');
        assert.equal(existsSync(join(work, 'outcome.json')), false);
      } finally {
        rmSync(scratch, { recursive: true, force: true });
      }
    });
  }
});
