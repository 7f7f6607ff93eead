// Reads the agent's RuntimeConfig into the model the gateway serves from. A configuration whose
// shape is wrong, or that asks for a policy this program does not know, is refused as a whole:
// serving it partly could expose tools or data the organisation meant to hold back. Problems that
// only one server can have at call time (a command that does not start, an unreachable URL) are
// left to that server's calls.

export const TRANSPORTS = new Set(['STDIO', 'STREAMABLE_HTTP', 'SSE']);
export const POLICY_MODES = new Set(['off', 'detect-only', 'mask', 'block']);
export const TOOL_SEPARATOR = '__';
const DEFAULT_POLICY = Object.freeze({ request: 'off', response: 'off', toon: false });

export class ConfigError extends Error {}

function isObject(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function expect(condition, message) {
  if (!condition) throw new ConfigError(message);
}

function stringArray(value, what) {
  expect(Array.isArray(value) && value.every((item) => typeof item === 'string'), `${what} must be an array of strings`);
  return value;
}

// Credentials objects are passed on unchanged by the agent; as environment variables or header
// values only scalars make sense, so numbers and booleans are written as text and the rest left out.
function stringMap(value, what) {
  expect(isObject(value), `${what} must be an object`);
  const result = {};
  for (const [key, entry] of Object.entries(value)) {
    if (typeof entry === 'string') result[key] = entry;
    else if (typeof entry === 'number' || typeof entry === 'boolean') result[key] = String(entry);
  }
  return result;
}

function readServer(entry, index) {
  const where = `configs[${index}]`;
  expect(isObject(entry), `${where} must be an object`);
  expect(typeof entry.name === 'string' && entry.name !== '', `${where}.name must be a non-empty string`);
  expect(TRANSPORTS.has(entry.transportType), `${where}.transportType is not supported`);
  const server = {
    name: entry.name,
    transportType: entry.transportType,
    sensitiveValues: entry.sensitiveValues === undefined ? [] : stringArray(entry.sensitiveValues, `${where}.sensitiveValues`),
    // Absent when the agent knows no tool rows of the connection: then the server's own list is
    // served. (A connection whose rows are all disallowed is left out of the configuration.)
    allowedTools: entry.allowedTools === undefined ? null : new Set(stringArray(entry.allowedTools, `${where}.allowedTools`)),
  };
  if (entry.transportType === 'STDIO') {
    expect(typeof entry.command === 'string', `${where}.command must be a string`);
    server.command = entry.command;
    server.args = entry.args === undefined ? [] : stringArray(entry.args, `${where}.args`);
    server.env = entry.env === undefined ? {} : stringMap(entry.env, `${where}.env`);
  } else {
    expect(typeof entry.url === 'string', `${where}.url must be a string`);
    server.url = entry.url;
    server.authType = typeof entry.authType === 'string' ? entry.authType : 'NONE';
    server.headers = entry.headers === undefined ? {} : stringMap(entry.headers, `${where}.headers`);
  }
  server.secrets = [
    ...server.sensitiveValues,
    ...Object.values(server.env ?? {}),
    ...Object.values(server.headers ?? {}),
  ].filter((value) => value !== '');
  return server;
}

function readPolicy(entry, name) {
  expect(isObject(entry), `policies.${name} must be an object`);
  const request = entry.request ?? 'off';
  const response = entry.response ?? 'off';
  expect(POLICY_MODES.has(request), `policies.${name}.request is not a known mode`);
  expect(POLICY_MODES.has(response), `policies.${name}.response is not a known mode`);
  expect(entry.toon === undefined || typeof entry.toon === 'boolean', `policies.${name}.toon must be a boolean`);
  return Object.freeze({ request, response, toon: entry.toon === true });
}

// MCP clients require an object schema; anything else from the catalogue or an upstream becomes
// the empty one.
export function objectSchema(schema) {
  if (!isObject(schema)) return { type: 'object' };
  if (schema.type === undefined) return { type: 'object', ...schema };
  return schema.type === 'object' ? schema : { type: 'object' };
}

function readToolSearch(value) {
  if (value === undefined || value === null) return null;
  expect(isObject(value), 'toolSearch must be an object');
  for (const key of ['bearerToken', 'endpoint', 'model']) {
    expect(typeof value[key] === 'string', `toolSearch.${key} must be a string`);
  }
  let endpoint;
  try {
    endpoint = new URL(value.endpoint);
  } catch {
    throw new ConfigError('toolSearch.endpoint must be a URL');
  }
  expect(endpoint.protocol === 'https:' || endpoint.protocol === 'http:', 'toolSearch.endpoint must be http or https');
  return Object.freeze({ bearerToken: value.bearerToken, endpoint: endpoint.href, model: value.model });
}

// The server a tool name belongs to: the longest configured name that, with the separator,
// prefixes it (server names may themselves contain the separator). The agent files the call's
// audit row by the same rule.
export function splitToolName(toolName, serverNames) {
  let best = null;
  for (const name of serverNames) {
    const prefix = `${name}${TOOL_SEPARATOR}`;
    if (toolName.length > prefix.length && toolName.startsWith(prefix) && (best === null || name.length > best.length)) {
      best = name;
    }
  }
  return best === null ? null : { serverName: best, upstreamName: toolName.slice(best.length + TOOL_SEPARATOR.length) };
}

export function readRuntimeConfig(runtime) {
  expect(isObject(runtime), 'runtime must be an object');
  expect(Array.isArray(runtime.configs), 'configs must be an array');
  expect(Array.isArray(runtime.tools), 'tools must be an array');
  expect(isObject(runtime.toolEmbeddings), 'toolEmbeddings must be an object');
  expect(typeof runtime.dynamicSearch === 'boolean', 'dynamicSearch must be a boolean');
  expect(isObject(runtime.policies), 'policies must be an object');

  // As in the agent's own maps, a later connection of the same name wins.
  const servers = new Map();
  runtime.configs.forEach((entry, index) => {
    const server = readServer(entry, index);
    servers.set(server.name, server);
  });

  const policies = new Map();
  for (const [name, entry] of Object.entries(runtime.policies)) policies.set(name, readPolicy(entry, name));

  // Catalogue entries: descriptions and schemas that win over the upstream's own.
  const catalogue = new Map();
  runtime.tools.forEach((entry, index) => {
    expect(isObject(entry) && typeof entry.toolName === 'string', `tools[${index}].toolName must be a string`);
    if (ownerOf(entry.toolName, servers) === null) return;
    catalogue.set(entry.toolName, {
      description: typeof entry.description === 'string' ? entry.description : '',
      inputSchema: objectSchema(entry.inputSchema),
    });
  });

  const embeddings = new Map();
  for (const [name, vector] of Object.entries(runtime.toolEmbeddings)) {
    expect(Array.isArray(vector) && vector.every((x) => typeof x === 'number' && Number.isFinite(x)), `toolEmbeddings.${name} must be an array of numbers`);
    if (ownerOf(name, servers) !== null && vector.length > 0) embeddings.set(name, Float64Array.from(vector));
  }

  return Object.freeze({
    servers,
    catalogue,
    embeddings,
    policies,
    dynamicSearch: runtime.dynamicSearch,
    toolSearch: readToolSearch(runtime.toolSearch),
  });
}

// The server and upstream name of a tool name that the configuration may serve, or null: the
// server must exist and, when it names its allowed tools, allow this one.
export function ownerOf(toolName, servers) {
  const owner = splitToolName(toolName, servers.keys());
  if (owner === null) return null;
  const { allowedTools } = servers.get(owner.serverName);
  return allowedTools === null || allowedTools.has(owner.upstreamName) ? owner : null;
}

export function policyFor(config, serverName) {
  return config.policies.get(serverName) ?? DEFAULT_POLICY;
}

export const EMPTY_CONFIG = readRuntimeConfig({ configs: [], tools: [], toolEmbeddings: {}, dynamicSearch: false, policies: {} });
