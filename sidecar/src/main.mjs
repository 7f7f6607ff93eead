// The MCP runtime program. The agent starts it in one of two modes:
//   NUVARI_MCP_RUNTIME_CONTROL_STDIN=1  stdio: the first input line is the configuration, every
//                                       byte after it is one AI client's MCP stream
//   NUVARI_MCP_HTTP_SERVER=1            HTTP for all AI clients, on the listening socket the agent
//                                       hands down (NUVARI_MCP_HTTP_LISTEN_FD) or on 127.0.0.1 and
//                                       NUVARI_MCP_HTTP_PORT; every input line is a configuration
// Standard error carries the acknowledgements, the ready line, audit events and log text.

// First: on a Node.js the program does not support, nothing else runs (see node_version.mjs).
import './node_version.mjs';
import './web_globals.mjs';
import './network_defaults.mjs';
import { PassThrough } from 'node:stream';
import { StdioServerTransport } from '@modelcontextprotocol/sdk/server/stdio.js';
import { LineSplitter, parseControlLine } from './control.mjs';
import { Gateway, describeConfig } from './gateway.mjs';
import { HttpEndpoint, LISTEN_HOST } from './http_server.mjs';
import { killAllProcessGroups } from './process_group_transport.mjs';
import { ConfigError, readRuntimeConfig } from './runtime_config.mjs';
import { log, writeAck, writeReadyLine } from './stderr_log.mjs';
import { readFileSync } from 'node:fs';
import { useTestNetwork } from './outbound_http.mjs';
import { TEST_CONFIG_VARIABLE, TEST_SCRIPT_VARIABLE, readTestNetwork, readTestScript } from './test_hooks.mjs';

const SHUTDOWN_GRACE_MS = 3000;
const EXIT_USAGE = 2;
const EXIT_LISTEN_FAILED = 3;

const gateway = new Gateway();
let testScript = null;
let shuttingDown = false;

const delay = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function applyControlLine(buffer) {
  const parsed = parseControlLine(buffer.toString('utf8'));
  if (parsed.generation === undefined || parsed.generation === null) {
    log.warn(`control line ignored: ${parsed.error}`);
    return;
  }
  const { generation } = parsed;
  const step = testScript?.stepFor(generation);
  if (step?.action === 'exit') process.exit(step.exitCode);
  if (step?.action === 'silent') return;
  if (step?.action === 'refuse') {
    writeAck('rejected', generation);
    return;
  }
  if (parsed.error) {
    log.warn(`configuration ${generation} refused: ${parsed.error}`);
    writeAck('rejected', generation);
    return;
  }
  let config;
  try {
    config = readRuntimeConfig(parsed.runtime);
  } catch (error) {
    if (!(error instanceof ConfigError)) throw error;
    log.warn(`configuration ${generation} refused: ${error.message}`);
    writeAck('rejected', generation);
    return;
  }
  gateway.apply(config);
  writeAck('applied', generation);
  log.info(`configuration ${generation} applied: ${describeConfig(config)}`);
}

async function shutdown(code, closeServing) {
  if (shuttingDown) return;
  shuttingDown = true;
  await Promise.race([Promise.all([closeServing?.(), gateway.closeUpstreams()]).catch(() => {}), delay(SHUTDOWN_GRACE_MS)]);
  process.exit(code);
}

function readPort(text) {
  if (typeof text !== 'string' || !/^\d{1,5}$/.test(text)) return null;
  const port = Number(text);
  return port <= 65535 ? port : null;
}

// Where HTTP mode listens: the socket the agent bound and handed down (NUVARI_MCP_HTTP_LISTEN_FD,
// the descriptor's number), so that the port stays the agent's while it starts one child after
// another; else, for a program started by hand, a port of its own (NUVARI_MCP_HTTP_PORT).
function readListenTarget(env) {
  if (env.NUVARI_MCP_HTTP_LISTEN_FD !== undefined) {
    const text = env.NUVARI_MCP_HTTP_LISTEN_FD;
    if (!/^\d{1,9}$/.test(text) || Number(text) < 3) {
      log.warn('NUVARI_MCP_HTTP_LISTEN_FD must be the number of an inherited descriptor, 3 or more');
      process.exit(EXIT_USAGE);
    }
    return { fd: Number(text), text: `descriptor ${text}` };
  }
  const port = readPort(env.NUVARI_MCP_HTTP_PORT);
  if (port === null) {
    log.warn('NUVARI_MCP_HTTP_PORT must be a port number from 0 to 65535');
    process.exit(EXIT_USAGE);
  }
  return { port, text: `${LISTEN_HOST}:${port}` };
}

async function runHttpMode() {
  const target = readListenTarget(process.env);
  const endpoint = new HttpEndpoint(gateway);
  const splitter = new LineSplitter();
  process.stdin.on('data', (chunk) => splitter.push(chunk, applyControlLine));
  // The agent holds our input open for as long as it lives: its end means nobody will ever
  // configure or stop this process, so it must not keep the port.
  process.stdin.on('end', () => {
    const last = splitter.finish();
    if (last !== null) applyControlLine(last);
    shutdown(0, () => endpoint.close());
  });
  let url;
  try {
    url = await endpoint.listen(target);
  } catch (error) {
    log.warn(`cannot listen on ${target.text}: ${error.code ?? error.message}`);
    process.exit(EXIT_LISTEN_FAILED);
  }
  if (!testScript?.noReady) writeReadyLine(url);
}

// The first line is read whole before anything else is written: the agent writes it before it
// starts reading our error stream.
function runStdioMode() {
  const splitter = new LineSplitter();
  const clientStream = new PassThrough();
  let configured = false;

  const serveClient = () => {
    const server = gateway.createServer();
    server.connect(new StdioServerTransport(clientStream, process.stdout)).catch((error) => {
      log.warn(`the MCP stream could not be started: ${error.message}`);
    });
  };

  process.stdin.on('data', (chunk) => {
    if (configured) {
      clientStream.write(chunk);
      return;
    }
    const rest = splitter.push(chunk, (line) => {
      applyControlLine(line);
      return false;
    });
    if (rest === null) return;
    configured = true;
    serveClient();
    if (rest.length > 0) clientStream.write(rest);
  });
  process.stdin.on('end', () => {
    if (!configured) {
      const last = splitter.finish();
      if (last !== null) applyControlLine(last);
    }
    clientStream.end();
    // Calls still running get their answers out before the program ends, within the grace time.
    // The client's last requests are still on their way through the stream until the next turn.
    setImmediate(async () => {
      await Promise.race([gateway.whenIdle(), delay(SHUTDOWN_GRACE_MS)]);
      setImmediate(() => shutdown(0));
    });
  });
  process.stdout.on('error', () => shutdown(0));
}

// Faults are reported through the tagged log, so that even a stack trace cannot be mistaken for
// a marker. An exception ends the program (the agent starts a new one); a stray rejection only
// concerns the request it came from. Node's warnings (a library's notice that an API is
// experimental, say) go there too instead of Node's own untagged lines.
function main() {
  process.on('uncaughtException', (error) => {
    log.warn(`fatal: ${error?.stack ?? error}`);
    process.exit(1);
  });
  process.on('unhandledRejection', (reason) => log.warn(`unhandled rejection: ${reason?.stack ?? reason}`));
  process.removeAllListeners('warning');
  process.on('warning', (warning) => log.warn(`${warning.name}: ${warning.message}`));
  process.on('exit', killAllProcessGroups);
  // NUVARI_TEST_HOOKS is replaced by true or false when bundling; release bundles drop this.
  if (NUVARI_TEST_HOOKS) {
    try {
      testScript = readTestScript(process.env[TEST_SCRIPT_VARIABLE]);
      const network = readTestNetwork(process.env[TEST_CONFIG_VARIABLE], (path) => readFileSync(path, 'utf8'));
      if (network !== null) useTestNetwork(network);
    } catch (error) {
      log.warn(error.message);
      process.exit(EXIT_USAGE);
    }
  }
  for (const signal of ['SIGTERM', 'SIGINT', 'SIGHUP']) process.on(signal, () => shutdown(0));

  if (process.env.NUVARI_MCP_RUNTIME_CONTROL_STDIN === '1') runStdioMode();
  else if (process.env.NUVARI_MCP_HTTP_SERVER === '1') runHttpMode();
  else {
    log.warn('no mode selected: set NUVARI_MCP_RUNTIME_CONTROL_STDIN=1 or NUVARI_MCP_HTTP_SERVER=1');
    process.exitCode = EXIT_USAGE;
  }
}

main();
