// The tools served to AI clients. A server whose configuration names its allowed tools serves
// exactly those; a server without that list serves every tool its upstream lists. Descriptions
// and input schemas come from the configuration's catalogue where it has the tool, else from the
// upstream.

import { TOOL_SEPARATOR, ownerOf } from './runtime_config.mjs';
import { log } from './stderr_log.mjs';

const EMPTY_SCHEMA = Object.freeze({ type: 'object' });
// A listing waits this long for a slow upstream before serving without its tools.
const LIST_WAIT_MS = 10_000;

export class UnknownToolError extends Error {}

function servedTool(config, serverName, upstreamName, upstreamTool) {
  const name = `${serverName}${TOOL_SEPARATOR}${upstreamName}`;
  const entry = config.catalogue.get(name) ?? upstreamTool;
  return {
    name,
    serverName,
    upstreamName,
    description: entry?.description ?? '',
    inputSchema: entry?.inputSchema ?? EMPTY_SCHEMA,
  };
}

function withDeadline(promise, ms) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => {
      timer = setTimeout(() => reject(new Error(`no tool list within ${ms / 1000} s`)), ms);
    }),
  ]).finally(() => clearTimeout(timer));
}

function needsUpstreamList(config, server) {
  if (server.allowedTools === null) return true;
  return [...server.allowedTools].some((tool) => !config.catalogue.has(`${server.name}${TOOL_SEPARATOR}${tool}`));
}

async function toolsOfServer(config, pool, server) {
  let upstream = [];
  if (needsUpstreamList(config, server)) {
    try {
      upstream = await withDeadline(pool.tools(server.name), LIST_WAIT_MS);
    } catch (error) {
      log.warn(`the tools of upstream ${server.name} could not be listed: ${error?.message ?? error}`);
    }
  }
  const byName = new Map(upstream.map((tool) => [tool.name, tool]));
  const names = server.allowedTools === null ? byName.keys() : server.allowedTools;
  return [...names].map((upstreamName) => servedTool(config, server.name, upstreamName, byName.get(upstreamName)));
}

// Every served tool, servers in configuration order; an upstream that cannot list its tools
// contributes none (and is tried again by the next listing).
export async function listServedTools(config, pool) {
  const perServer = await Promise.all([...config.servers.values()].map((server) => toolsOfServer(config, pool, server)));
  return perServer.flat();
}

// The served tool of that name. Throws UnknownToolError when no server serves it, or the
// upstream's failure to list its tools.
export async function findServedTool(config, pool, name) {
  const owner = ownerOf(name, config.servers);
  if (owner === null) throw new UnknownToolError();
  const server = config.servers.get(owner.serverName);
  if (server.allowedTools !== null) return servedTool(config, owner.serverName, owner.upstreamName, undefined);
  const upstreamTool = (await pool.tools(owner.serverName)).find((tool) => tool.name === owner.upstreamName);
  if (upstreamTool === undefined) throw new UnknownToolError();
  return servedTool(config, owner.serverName, owner.upstreamName, upstreamTool);
}
