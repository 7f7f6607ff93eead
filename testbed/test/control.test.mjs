import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdtemp, readFile, rm, stat } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';

import { request } from '../lib/host_client.mjs';
import { ISSUER, MANAGER, signInTokens, start } from './helpers.mjs';

let bed;
let token;
before(async () => {
  bed = await start();
  ({ tokens: { access_token: token } } = await signInTokens(bed));
});
after(() => bed.testbed.stop());

const session = () => bed.send(`${MANAGER}/api/desktop/v1/session`, { headers: { authorization: `Bearer ${token}` } });

describe('scripted replies', () => {
  test('a scripted status and body answer the next matching requests only', async () => {
    const [rule] = await bed.control('POST', '/replies', { service: 'manager', method: 'GET',
      path: '/api/desktop/v1/session', times: 2, status: 503, body: { error: 'メンテナンス中です' } });
    assert.equal(rule.times, 2);
    for (let i = 0; i < 2; i += 1) {
      const reply = await session();
      assert.equal(reply.status, 503);
      assert.deepEqual(reply.json(), { error: 'メンテナンス中です' });
    }
    assert.equal((await session()).status, 200);
    assert.deepEqual(await bed.control('GET', '/replies'), []);
  });

  test('a text body goes out as given with its content type', async () => {
    await bed.control('POST', '/replies', { service: 'manager', path: '/api/desktop/v1/session', status: 502,
      body: '<html>bad gateway</html>', headers: { 'content-type': 'text/html' } });
    const reply = await session();
    assert.equal(reply.status, 502);
    assert.equal(reply.text, '<html>bad gateway</html>');
    assert.equal(reply.headers['content-type'], 'text/html');
  });

  test('an empty scripted body is an empty reply', async () => {
    await bed.control('POST', '/replies', { service: 'login', pathPrefix: '/realms/tenant-acme/.well-known/', status: 500 });
    const reply = await bed.send(`${ISSUER}/.well-known/openid-configuration`);
    assert.equal(reply.status, 500);
    assert.equal(reply.text, '');
  });

  test('a rule for another method leaves the request alone', async () => {
    await bed.control('POST', '/replies', { service: 'manager', method: 'POST', path: '/api/desktop/v1/session', status: 500 });
    assert.equal((await session()).status, 200);
    await bed.control('DELETE', '/replies');
  });

  test('a delay holds the reply back', async () => {
    await bed.control('POST', '/replies', { service: 'manager', path: '/api/desktop/v1/session', delayMs: 200 });
    const started = process.hrtime.bigint();
    const reply = await session();
    const elapsedMs = Number(process.hrtime.bigint() - started) / 1e6;
    assert.equal(reply.status, 200);
    assert.ok(elapsedMs >= 190, `answered after ${elapsedMs} ms`);
  });

  test('a held request is answered only once the test releases its rule', async () => {
    const [rule] = await bed.control('POST', '/replies', { service: 'manager', path: '/api/desktop/v1/session', hold: true });
    let answered = false;
    const pending = session().then((reply) => { answered = true; return reply; });
    // The request has arrived and waits.
    for (let tries = 0; (await bed.control('GET', '/requests?service=manager&path=/api/desktop/v1/session'))
      .every((entry) => entry.status !== null) && tries < 200; tries += 1) {
      await new Promise((resolve) => { setTimeout(resolve, 10); });
    }
    assert.equal(answered, false);
    // The log names the request that the rule holds, and no other.
    const other = await bed.control('GET', '/requests?service=manager');
    assert.deepEqual(other.filter((entry) => entry.heldBy !== undefined).map((entry) => [entry.path, entry.heldBy]),
      [['/api/desktop/v1/session', rule.id]]);
    assert.deepEqual(await bed.control('POST', `/replies/${rule.id}/release`), {});
    assert.equal((await pending).status, 200);
    assert.equal((await session()).status, 200);
    const log = await bed.control('GET', '/requests?service=manager&path=/api/desktop/v1/session');
    assert.equal(log.filter((entry) => entry.heldBy === rule.id).length, 1);
    const again = await request(`${bed.testbed.info.controlUrl}/replies/${rule.id}/release`, { method: 'POST' });
    assert.equal(again.status, 404);
  });

  test('a dropped connection gets no reply at all', async () => {
    await bed.control('POST', '/replies', { service: 'api', path: '/v1/organizations/acme/connection', drop: true });
    await assert.rejects(bed.send('https://api.nuvari.test/v1/organizations/acme/connection'),
      (error) => ['ECONNRESET', 'EPIPE'].includes(error.code) || /socket hang up/.test(error.message));
    const entry = (await bed.control('GET', '/requests?service=api')).at(-1);
    assert.equal(entry.status, 'dropped');
  });

  const badRules = [
    ['without a service', { status: 500 }],
    ['without an effect', { service: 'manager' }],
    ['with an unknown key', { service: 'manager', status: 500, code: 'X' }],
    ['with a status out of range', { service: 'manager', status: 99 }],
    ['with zero times', { service: 'manager', status: 500, times: 0 }],
    ['with a hold that is not true', { service: 'manager', hold: 1 }],
  ];
  for (const [name, rule] of badRules) {
    test(`refuses a rule ${name}`, async () => {
      const reply = await request(`${bed.testbed.info.controlUrl}/replies`, { method: 'POST', body: rule });
      assert.equal(reply.status, 400);
      assert.deepEqual(await bed.control('GET', '/replies'), []);
    });
  }
});

describe('request log', () => {
  test('records method, path, query, headers and body of every service', async () => {
    const { seq: since = 0 } = (await bed.control('GET', '/requests')).at(-1) ?? {};
    await bed.send(`${MANAGER}/api/internal/audit-logs`, { method: 'POST',
      headers: { authorization: `Bearer ${token}` }, body: { logs: [] } });
    await bed.send(`${MANAGER}/api/desktop/v1/catalogs?limit=7`, { headers: { authorization: `Bearer ${token}` } });
    const entries = await bed.control('GET', `/requests?since=${since}`);
    assert.deepEqual(entries.map((entry) => [entry.service, entry.method, entry.path, entry.status]), [
      ['manager', 'POST', '/api/internal/audit-logs', 200],
      ['manager', 'GET', '/api/desktop/v1/catalogs', 200],
    ]);
    assert.equal(entries[0].body, '{"logs":[]}');
    assert.equal(entries[0].headers.authorization, `Bearer ${token}`);
    assert.equal(entries[0].host, 'acme.orgs.nuvari.test');
    assert.equal(entries[1].query, '?limit=7');
    assert.equal(entries[1].dpop, null);
  });

  test('filters by path and clears', async () => {
    await session();
    const entries = await bed.control('GET', `/requests?path=${encodeURIComponent('/api/desktop/v1/session')}`);
    assert.ok(entries.length > 0);
    assert.ok(entries.every((entry) => entry.path === '/api/desktop/v1/session'));
    await bed.control('DELETE', '/requests');
    assert.deepEqual(await bed.control('GET', '/requests'), []);
  });
});

describe('control port', () => {
  test('answers only requests addressed to a loopback host name', async () => {
    const reply = await request(`${bed.testbed.info.controlUrl}/orgs`, { headers: { host: 'evil.example' } });
    assert.equal(reply.status, 403);
  });

  test('adds an organisation with its own realm, users and state', async () => {
    const org = await bed.control('POST', '/orgs', { slug: 'initech', realm: 'ini7', name: 'Initech',
      users: [{ username: 'peter', sub: 'peter-1', name: 'Peter', email: 'peter@initech.example' }] });
    assert.equal(org.issuer, 'https://login.nuvari.test/realms/tenant-ini7');
    const { tokens } = await signInTokens(bed, 'peter', { manager: 'https://initech.orgs.nuvari.test', issuer: org.issuer });
    const reply = await bed.send('https://initech.orgs.nuvari.test/api/desktop/v1/session',
      { headers: { authorization: `Bearer ${tokens.access_token}` } });
    assert.equal(reply.json().user.sub, 'peter-1');
  });

  const refusals = [
    ['a slug with upper case', { slug: 'Acme2' }, 400],
    ['a realm with a hyphen', { slug: 'acme2', realm: 'ac-me' }, 400],
    ['an unknown key', { slug: 'acme3', colour: 'red' }, 400],
    ['an existing slug', { slug: 'acme' }, 409],
  ];
  for (const [name, body, status] of refusals) {
    test(`refuses an organisation with ${name}`, async () => {
      const reply = await request(`${bed.testbed.info.controlUrl}/orgs`, { method: 'POST', body });
      assert.equal(reply.status, status);
    });
  }

  test('refuses a session revocation that names nobody', async () => {
    for (const [body, status] of [[{}, 400], [{ username: 'nobody' }, 404]]) {
      const reply = await request(`${bed.testbed.info.controlUrl}/orgs/acme/sessions/revoke`, { method: 'POST', body });
      assert.equal(reply.status, status);
    }
  });

  test('refuses unknown state keys and bad lifetimes', async () => {
    for (const body of [{ colour: 'red' }, { tokenLifetimes: { accessToken: 0 } }, { accessTokenFormat: 'paseto' },
      { id: 'org-other' }, { logoUrl: 5 }]) {
      const reply = await request(`${bed.testbed.info.controlUrl}/orgs/acme`, { method: 'PATCH', body });
      assert.equal(reply.status, 400, JSON.stringify(body));
    }
    assert.equal((await bed.control('GET', '/orgs/acme')).tokenLifetimes.accessToken, 300);
  });
});

describe('start.mjs', () => {
  test('prints its description, uses the data folder and stops on SIGTERM, on a Node.js its provider supports', async () => {
    const dataDir = await mkdtemp(path.join(os.tmpdir(), 'nuvari-testbed-cli-'));
    const script = fileURLToPath(new URL('../start.mjs', import.meta.url));
    const child = spawn(process.execPath, [script, '--data-dir', dataDir, '--org', 'acme', '--org', 'globex:g1'],
      { stdio: ['ignore', 'pipe', 'pipe'] });
    const errors = [];
    child.stderr.on('data', (chunk) => {
      errors.push(chunk);
      process.stderr.write(chunk);
    });
    try {
      const [line] = await Promise.race([
        once(createInterface({ input: child.stdout }), 'line'),
        once(child, 'exit').then(([code]) => {
          throw new Error(`start.mjs exited with ${code} before describing itself`);
        }),
      ]);
      const info = JSON.parse(line);
      assert.equal(info.caFile, path.join(dataDir, 'tls', 'ca.pem'));
      assert.deepEqual(Object.keys(info.hosts), ['login.nuvari.test', '*.orgs.nuvari.test', 'api.nuvari.test']);
      assert.deepEqual(info.organizations.map((org) => org.issuer),
        ['https://login.nuvari.test/realms/tenant-acme', 'https://login.nuvari.test/realms/tenant-g1']);
      assert.equal(info.authBase.length, 25);
      assert.deepEqual(JSON.parse(await readFile(path.join(dataDir, 'testbed.json'), 'utf8')), info);
      assert.equal((await stat(path.join(dataDir, 'tls', 'server.key'))).mode & 0o777, 0o600);
      const ca = await readFile(info.caFile, 'utf8');
      const reply = await request('https://globex.orgs.nuvari.test/api/auth/config?issuer=x', { hosts: info.hosts, ca });
      assert.equal(reply.status, 404);
      child.kill('SIGTERM');
      const [code] = await once(child, 'exit');
      assert.equal(code, 0);
      // oidc-provider warns on a runtime it does not support; the suite runs the testbed on the
      // Node.js that testbed/package.json's engines allow.
      assert.doesNotMatch(Buffer.concat(errors).toString(), /Unsupported runtime/, `on Node.js ${process.version}`);
    } finally {
      if (child.exitCode === null) child.kill('SIGKILL');
      await rm(dataDir, { recursive: true, force: true });
    }
  });

  const refusals = [
    ['a port that is not a number', ['--control-port', 'eighty'], 2],
    ['an unknown option', ['--colour', 'red'], 2],
    ['an organisation slug in upper case', ['--org', 'ACME'], 1],
  ];
  for (const [name, args, status] of refusals) {
    test(`refuses ${name}`, async () => {
      const script = fileURLToPath(new URL('../start.mjs', import.meta.url));
      const child = spawn(process.execPath, [script, ...args], { stdio: ['ignore', 'pipe', 'ignore'] });
      const output = [];
      child.stdout.on('data', (chunk) => output.push(chunk));
      const [code] = await once(child, 'exit');
      assert.equal(code, status);
      assert.equal(Buffer.concat(output).length, 0);
    });
  }
});
