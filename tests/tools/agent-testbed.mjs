#!/usr/bin/env node
// node tests/tools/agent-testbed.mjs --config FILE [--watch-stdin] [testbed options] [-- COMMAND [ARG...]]
//
// Starts the test organisation (testbed/start.mjs with the given options), waits for its
// description line and writes the agent's test configuration into FILE: the testbed's CA as
// `extraCaFile`, its host map as `loopbackHosts`, and its `authBase`, `organizationDomain` and
// `cloudApiBase` unchanged. Keys already in FILE (a JSON object) are kept. Then:
// - without a command it prints the description line and runs until SIGTERM or SIGINT;
// - with a command it runs it with NUVARI_TEST_CONFIG=FILE and NUVARI_TESTBED_INFO=the line,
//   stops the testbed and exits with the command's exit code.
// With --watch-stdin the testbed also stops when standard input closes, so that a test process
// that dies holding the other end of a pipe leaves nothing running.
import { spawn } from 'node:child_process';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const START_SCRIPT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'testbed', 'start.mjs');

function usage(message) {
  process.stderr.write(`${message}\nusage: node tests/tools/agent-testbed.mjs --config FILE [--watch-stdin] [testbed options] [-- COMMAND [ARG...]]\n`);
  process.exit(2);
}

function parseArguments(args) {
  const separator = args.indexOf('--');
  const own = separator < 0 ? args : args.slice(0, separator);
  const command = separator < 0 ? [] : args.slice(separator + 1);
  const at = own.indexOf('--config');
  if (at < 0 || at + 1 >= own.length) usage('--config FILE is required');
  const rest = [...own.slice(0, at), ...own.slice(at + 2)];
  const watchStdin = rest.includes('--watch-stdin');
  const testbedOptions = rest.filter((arg) => arg !== '--watch-stdin');
  if (separator >= 0 && command.length === 0) usage('a command must follow --');
  return { configFile: own[at + 1], watchStdin, testbedOptions, command };
}

// The agent's test configuration for the testbed described by `info`, over the keys of `existing`.
export function agentTestConfig(info, existing = {}) {
  return {
    ...existing,
    extraCaFile: info.caFile,
    loopbackHosts: info.hosts,
    authBase: info.authBase,
    organizationDomain: info.organizationDomain,
    cloudApiBase: info.cloudApiBase,
  };
}

function readExisting(file) {
  let text;
  try {
    text = readFileSync(file, 'utf8');
  } catch (error) {
    if (error.code === 'ENOENT') return {};
    throw error;
  }
  const value = JSON.parse(text);
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new Error(`${file} does not hold a JSON object`);
  }
  return value;
}

function writeConfig(file, config) {
  const temporary = `${file}.${process.pid}.tmp`;
  writeFileSync(temporary, `${JSON.stringify(config)}\n`, { mode: 0o600 });
  renameSync(temporary, file);
}

// Resolves with the testbed's first output line, or rejects when it ends before printing one.
function firstLine(child) {
  return new Promise((resolve, reject) => {
    const lines = createInterface({ input: child.stdout });
    lines.once('line', (line) => {
      lines.close();
      resolve(line);
    });
    child.once('exit', (code, signal) => reject(new Error(`the testbed ended before it was ready (${signal ?? code})`)));
  });
}

function stopped(child) {
  return child.exitCode !== null || child.signalCode !== null
    ? Promise.resolve()
    : new Promise((resolve) => child.once('exit', resolve));
}

async function main() {
  const { configFile, watchStdin, testbedOptions, command } = parseArguments(process.argv.slice(2));
  const testbed = spawn(process.execPath, [START_SCRIPT, ...testbedOptions], { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = async () => {
    testbed.kill('SIGTERM');
    await stopped(testbed);
  };
  // From the start: whoever started us may stop us before the testbed is even ready.
  for (const signal of ['SIGTERM', 'SIGINT']) {
    process.once(signal, async () => {
      await stop();
      process.exit(0);
    });
  }
  if (watchStdin) {
    process.stdin.resume();
    process.stdin.once('close', async () => {
      await stop();
      process.exit(0);
    });
  }
  let line;
  try {
    line = await firstLine(testbed);
    writeConfig(configFile, agentTestConfig(JSON.parse(line), readExisting(configFile)));
  } catch (error) {
    process.stderr.write(`agent-testbed: ${error.message}\n`);
    await stop();
    process.exit(1);
  }

  if (command.length === 0) {
    process.stdout.write(`${line}\n`);
    testbed.once('exit', (code) => process.exit(code ?? 1));
    return;
  }

  const child = spawn(command[0], command.slice(1), {
    stdio: 'inherit',
    env: { ...process.env, NUVARI_TEST_CONFIG: configFile, NUVARI_TESTBED_INFO: line },
  });
  const code = await new Promise((resolve) => {
    child.once('error', (error) => {
      process.stderr.write(`agent-testbed: ${error.message}\n`);
      resolve(127);
    });
    child.once('exit', (exitCode, signal) => resolve(signal ? 128 : exitCode));
  });
  await stop();
  process.exit(code);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) await main();
