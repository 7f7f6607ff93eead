// Behaviour for the agent's own tests, present only in test-hooks builds. The variable
// NUVARI_MCP_RUNTIME_TEST_SCRIPT holds comma-separated steps; GEN is a generation number or *:
//   refuse:GEN        answer "rejected:GEN" instead of applying that configuration
//   silent:GEN        apply nothing and write no acknowledgement for that generation
//   exit:GEN:CODE     exit at once with CODE when that generation arrives
//   no-ready          never write the HTTP ready line

export const TEST_SCRIPT_VARIABLE = 'NUVARI_MCP_RUNTIME_TEST_SCRIPT';

export function readTestScript(text) {
  const steps = [];
  let noReady = false;
  for (const raw of (text ?? '').split(',')) {
    const step = raw.trim();
    if (step === '') continue;
    if (step === 'no-ready') {
      noReady = true;
      continue;
    }
    const match = /^(refuse|silent):(\*|\d+)$/.exec(step) ?? /^(exit):(\*|\d+):(\d{1,3})$/.exec(step);
    if (!match) throw new Error(`unknown test script step: ${step}`);
    steps.push({ action: match[1], generation: match[2], exitCode: match[3] === undefined ? undefined : Number(match[3]) });
  }
  return {
    noReady,
    stepFor: (generation) => steps.find((step) => step.generation === '*' || step.generation === generation) ?? null,
  };
}

// NUVARI_TEST_CONFIG names the JSON file of the agent's own test overrides; this program reads
// two of its members for its outbound connections:
//   extraCaFile     a PEM file of one more CA to trust
//   loopbackHosts   {"host": port, "*.domain": port}: connections to that exact host, or to any
//                   single label below the domain, go to 127.0.0.1 on the port
export const TEST_CONFIG_VARIABLE = 'NUVARI_TEST_CONFIG';

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

// Returns null without the variable, else {extraCa, loopbackPort(host)}; throws on a file that
// cannot be read or has the wrong shape.
export function readTestNetwork(path, readText) {
  if (path === undefined || path === '') return null;
  let config;
  try {
    config = JSON.parse(readText(path));
  } catch (error) {
    throw new Error(`${TEST_CONFIG_VARIABLE}: cannot read ${path}: ${error.message}`);
  }
  if (!isObject(config)) throw new Error(`${TEST_CONFIG_VARIABLE}: not a JSON object`);
  const { extraCaFile = null, loopbackHosts = {} } = config;
  if (extraCaFile !== null && typeof extraCaFile !== 'string') throw new Error(`${TEST_CONFIG_VARIABLE}: extraCaFile must be a string`);
  const validPort = (port) => Number.isInteger(port) && port > 0 && port <= 65535;
  if (!isObject(loopbackHosts) || !Object.values(loopbackHosts).every(validPort)) {
    throw new Error(`${TEST_CONFIG_VARIABLE}: loopbackHosts must map host patterns to ports`);
  }
  let extraCa = null;
  if (extraCaFile !== null) {
    try {
      extraCa = readText(extraCaFile);
    } catch (error) {
      throw new Error(`${TEST_CONFIG_VARIABLE}: cannot read ${extraCaFile}: ${error.message}`);
    }
  }
  const entries = Object.entries(loopbackHosts);
  const loopbackPort = (hostname) => {
    const host = hostname.toLowerCase();
    for (const [pattern, port] of entries) {
      if (pattern === host) return port;
      if (!pattern.startsWith('*.')) continue;
      const domain = pattern.slice(1);
      if (host.length > domain.length && host.endsWith(domain) && !host.slice(0, -domain.length).includes('.')) return port;
    }
    return null;
  };
  return { extraCa, loopbackPort };
}
