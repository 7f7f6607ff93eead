#!/usr/bin/env node
// node testbed/start.mjs [--data-dir DIR] [--login-port N] [--manager-port N] [--api-port N]
//   [--connector-oauth-port N] [--control-port N] [--org SLUG[:REALM]]...
// Starts the test organisation, prints one JSON line describing it and runs until SIGTERM or
// SIGINT.
import { parseArgs } from 'node:util';

import { startTestbed } from './lib/testbed.mjs';

const PORT_OPTIONS = {
  'login-port': 'login',
  'manager-port': 'manager',
  'api-port': 'api',
  'connector-oauth-port': 'connectorOAuth',
  'control-port': 'control',
};

function usage(message) {
  process.stderr.write(`${message}\nusage: node testbed/start.mjs [--data-dir DIR] ${Object.keys(PORT_OPTIONS)
    .map((name) => `[--${name} N]`).join(' ')} [--org SLUG[:REALM]]...\n`);
  process.exit(2);
}

function parseOptions() {
  let values;
  try {
    ({ values } = parseArgs({
      options: {
        'data-dir': { type: 'string' },
        org: { type: 'string', multiple: true },
        ...Object.fromEntries(Object.keys(PORT_OPTIONS).map((name) => [name, { type: 'string' }])),
      },
      strict: true,
    }));
  } catch (error) {
    usage(error.message);
  }
  const ports = {};
  for (const [option, service] of Object.entries(PORT_OPTIONS)) {
    if (values[option] === undefined) continue;
    const port = /^\d{1,5}$/.test(values[option]) ? Number(values[option]) : NaN;
    if (!(port >= 0 && port <= 65535)) usage(`--${option} needs a port number`);
    ports[service] = port;
  }
  const organizations = values.org?.map((text) => {
    const [slug, realm] = text.split(':');
    return realm === undefined ? { slug } : { slug, realm };
  });
  return { dataDir: values['data-dir'], ports, organizations };
}

const options = parseOptions();
let testbed;
try {
  testbed = await startTestbed(options);
} catch (error) {
  process.stderr.write(`testbed failed to start: ${error.message}\n`);
  process.exit(1);
}
process.stdout.write(`${JSON.stringify(testbed.info)}\n`);

async function shutDown() {
  await testbed.stop();
  process.exit(0);
}
process.once('SIGTERM', shutDown);
process.once('SIGINT', shutDown);
