// Starts the whole test organisation on 127.0.0.1: the provider's login host, the management
// servers of every organisation, the cloud API, the connector OAuth server and the control port.
import http from 'node:http';
import https from 'node:https';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';

import { createCloud } from './cloud.mjs';
import { ConnectorOAuthState, createConnectorOAuth } from './connector_oauth.mjs';
import { createControl } from './control.mjs';
import { DEFAULT_IAT_WINDOW_SECONDS, ReplayCache } from './dpop.mjs';
import { HttpError, ReplyScript, RequestLog, serviceHandler } from './http_util.mjs';
import { createManager } from './manager.mjs';
import { createRealm } from './realm.mjs';
import { API_HOST, AUTH_HOST, ORG_DOMAIN, Organization } from './state.mjs';
import { makeCertificates } from './tls.mjs';

export const SERVICES = ['login', 'manager', 'api', 'connectorOAuth', 'control'];

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => {
      server.off('error', reject);
      resolve(server.address().port);
    });
  });
}

function close(server) {
  return new Promise((resolve) => {
    server.close(() => resolve());
    server.closeAllConnections();
  });
}

// options: { dataDir, ports: { login, manager, api, connectorOAuth, control }, organizations,
// dpopWindowSeconds }. Ports default to 0 (any free port). Without dataDir a temporary folder is
// made and removed again by stop().
export async function startTestbed(options = {}) {
  const orgs = new Map();
  const realms = new Map();
  const endSessions = [];
  const log = new RequestLog();
  const script = new ReplyScript();
  const connector = new ConnectorOAuthState();
  const replayCache = new ReplayCache();
  const dpopWindowSeconds = options.dpopWindowSeconds ?? DEFAULT_IAT_WINDOW_SECONDS;

  const testbed = { orgs, realms, endSessions, log, script, connector, ca: null, dataDir: null, info: null };

  testbed.addOrganization = async (input) => {
    const org = new Organization(input);
    if (orgs.has(org.slug)) throw new HttpError(409, { error: `organisation ${org.slug} exists` });
    if ([...orgs.values()].some((other) => other.realm === org.realm)) {
      throw new HttpError(409, { error: `realm ${org.realm} is taken` });
    }
    realms.set(org.slug, await createRealm(org, { endSessions }));
    orgs.set(org.slug, org);
    return org;
  };
  for (const input of options.organizations ?? [{ slug: 'acme', name: 'Acme 株式会社' }]) {
    await testbed.addOrganization(input);
  }

  const ownDataDir = options.dataDir === undefined;
  const dataDir = ownDataDir
    ? await mkdtemp(path.join(os.tmpdir(), 'nuvari-testbed-'))
    : path.resolve(options.dataDir);
  const removeOwnDataDir = () => (ownDataDir ? rm(dataDir, { recursive: true, force: true }) : undefined);
  let tls;
  try {
    tls = await makeCertificates(path.join(dataDir, 'tls'));
  } catch (error) {
    await removeOwnDataDir();
    throw error;
  }
  testbed.ca = tls.ca;
  testbed.dataDir = dataDir;

  const recorded = { log, script };
  const loginHandler = serviceHandler('login', recorded, async (ctx) => {
    const realm = [...realms.values()].find((candidate) => ctx.url.pathname === candidate.prefix
      || ctx.url.pathname.startsWith(`${candidate.prefix}/`));
    if (ctx.host !== AUTH_HOST || !realm) throw new HttpError(404, { error: 'realm not found' });
    return realm.handle(ctx);
  });
  const managerHandler = serviceHandler('manager', recorded,
    createManager({ orgs, realms, replayCache, dpopWindowSeconds }));
  const cloudHandler = serviceHandler('api', recorded, createCloud({ orgs, realms }));
  const connectorHandler = serviceHandler('connectorOAuth', recorded, createConnectorOAuth(connector));
  const controlHandler = serviceHandler('control', { log: new RequestLog(0), script: new ReplyScript() },
    createControl(testbed));

  const tlsOptions = { key: tls.key, cert: tls.cert };
  const servers = {
    login: https.createServer(tlsOptions, loginHandler),
    manager: https.createServer(tlsOptions, managerHandler),
    api: https.createServer(tlsOptions, cloudHandler),
    connectorOAuth: http.createServer(connectorHandler),
    control: http.createServer(controlHandler),
  };
  const ports = {};
  try {
    for (const name of SERVICES) ports[name] = await listen(servers[name], options.ports?.[name] ?? 0);
  } catch (error) {
    await Promise.all(Object.values(servers).filter((server) => server.listening).map(close));
    await removeOwnDataDir();
    throw error;
  }

  testbed.info = {
    caFile: tls.caFile,
    dataDir,
    ports,
    hosts: {
      [AUTH_HOST]: ports.login,
      [`*.${ORG_DOMAIN}`]: ports.manager,
      [API_HOST]: ports.api,
    },
    authBase: `https://${AUTH_HOST}`,
    organizationDomain: ORG_DOMAIN,
    cloudApiBase: `https://${API_HOST}`,
    controlUrl: `http://127.0.0.1:${ports.control}`,
    connectorOAuthBase: `http://127.0.0.1:${ports.connectorOAuth}`,
    organizations: [...orgs.values()].map((org) => ({ slug: org.slug, realm: org.realm,
      issuer: org.issuer, managerUrl: org.managerUrl, users: [...org.users.keys()] })),
  };
  await writeFile(path.join(dataDir, 'testbed.json'), `${JSON.stringify(testbed.info, null, 2)}\n`);

  let stopping;
  testbed.stop = () => {
    stopping ??= (async () => {
      await Promise.all(Object.values(servers).map(close));
      await removeOwnDataDir();
    })();
    return stopping;
  };
  return testbed;
}
