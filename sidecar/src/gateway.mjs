// The gateway: serves the tools of the configuration in force to any number of MCP client
// sessions, calls them on their upstream servers under the servers' policies, and reports every
// upstream call as an audit event. With dynamic search, the tools that have an embedding are
// found through search_tools and called through call_tool; every other tool is listed as is.

import { Server } from '@modelcontextprotocol/sdk/server/index.js';
import { CallToolRequestSchema, ErrorCode, ListToolsRequestSchema, McpError } from '@modelcontextprotocol/sdk/types.js';
import { RUNTIME_NAME, RUNTIME_VERSION } from './identity.mjs';
import { applyPiiPolicy, convertResultToToon, maskAllPii, redactSecretsIn } from './policy.mjs';
import { EMPTY_CONFIG, policyFor, splitToolName } from './runtime_config.mjs';
import { cutCodePoints, redactSecrets, setLogSecrets, writeAuditEvent } from './stderr_log.mjs';
import { UnknownToolError, findServedTool, listServedTools } from './tool_directory.mjs';
import { DEFAULT_RESULT_LIMIT, MAX_RESULT_LIMIT, ToolSearchError, embedQuery, rankTools } from './tool_search.mjs';
import { UpstreamPool, connectionKey } from './upstreams.mjs';

export const SEARCH_TOOL_NAME = 'search_tools';
export const CALL_TOOL_NAME = 'call_tool';
// Long-running tools exist (research, builds); the client can still cancel earlier.
const UPSTREAM_CALL_TIMEOUT_MS = 5 * 60_000;
const ERROR_SUMMARY_CHARS = 500;
// An error text is cut to this many characters before it is masked, so that a huge one costs
// no more than a small one; the masked text is then cut to the summary's length. (A finding cut
// in half at the window's end could only reach the summary when the masks before it shrink
// the text by more than 7,500 characters.)
const ERROR_MASK_WINDOW_CHARS = 8000;
const HTTP_OK = 200;
const HTTP_FORBIDDEN = 403;
const HTTP_FAILED = 500;

const SEARCH_TOOLS = [
  {
    name: SEARCH_TOOL_NAME,
    description:
      'Finds the tools that fit a task, searching by meaning. Returns the best matches with their names, descriptions and input schemas; call one of them with call_tool.',
    inputSchema: {
      type: 'object',
      properties: {
        query: { type: 'string', description: 'What the tool should do, in a few words' },
        limit: { type: 'integer', minimum: 1, maximum: MAX_RESULT_LIMIT, description: 'How many tools to return (default 10)' },
      },
      required: ['query'],
    },
  },
  {
    name: CALL_TOOL_NAME,
    description: 'Calls a tool found with search_tools, by its name and with its arguments.',
    inputSchema: {
      type: 'object',
      properties: {
        name: { type: 'string', description: 'The tool name returned by search_tools' },
        arguments: { type: 'object', description: "The tool's arguments, as its input schema describes them" },
      },
      required: ['name'],
    },
  },
];

// The refusal texts an AI client sees, as a tool result with isError so that the model reads
// why; they name the types found, never the data itself.
const REQUEST_BLOCKED = 'Blocked by the PII policy: the tool arguments contain personal data';
const RESPONSE_BLOCKED = 'Blocked by the PII policy: the tool result contains personal data';

// An error answered to the client as a JSON-RPC error with this code and message. (The SDK's
// McpError would put "MCP error <code>:" in front of the message a second time.)
class ClientError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

const SDK_ERROR_PREFIX = /^MCP error -?\d+: /;

function byteLength(value) {
  return value === undefined ? 0 : Buffer.byteLength(JSON.stringify(value), 'utf8');
}

function errorResult(text) {
  return { content: [{ type: 'text', text }], isError: true };
}

function textOfResult(result) {
  if (!Array.isArray(result?.content)) return '';
  return result.content
    .filter((item) => item?.type === 'text' && typeof item.text === 'string')
    .map((item) => item.text)
    .join('\n');
}

// What the tool list depends on in a configuration; the upstreams' own lists announce their
// changes themselves.
function listSignature(config, searchMode) {
  return JSON.stringify([
    searchMode,
    [...config.servers.values()].map((server) => [server.name, connectionKey(server), server.allowedTools && [...server.allowedTools]]),
    [...config.catalogue],
    [...config.embeddings.keys()],
  ]);
}

function foundTypes(detections) {
  return detections.map((found) => found.type).join(', ');
}

export class Gateway {
  #config = EMPTY_CONFIG;
  #listSignature = '';
  #pool = new UpstreamPool(() => this.#announceToolsChanged());
  #sessions = new Set();
  #callsInFlight = 0;
  #idleWaiters = [];

  // Resolves once no tool call is in flight.
  whenIdle() {
    return this.#callsInFlight === 0 ? Promise.resolve() : new Promise((resolve) => this.#idleWaiters.push(resolve));
  }

  apply(config) {
    this.#config = config;
    const secrets = [...config.servers.values()].flatMap((server) => server.secrets);
    if (config.toolSearch) secrets.push(config.toolSearch.bearerToken);
    setLogSecrets(secrets);
    this.#pool.reconcile(config.servers);
    const signature = listSignature(config, this.#searchMode(config));
    if (signature !== this.#listSignature) {
      this.#listSignature = signature;
      this.#announceToolsChanged();
    }
  }

  #announceToolsChanged() {
    for (const server of this.#sessions) server.sendToolListChanged().catch(() => {});
  }

  #searchMode(config) {
    return config.dynamicSearch && config.toolSearch !== null;
  }

  async listTools() {
    const config = this.#config;
    const served = await listServedTools(config, this.#pool);
    const listed = this.#searchMode(config) ? served.filter((tool) => !config.embeddings.has(tool.name)) : served;
    const tools = listed.map(({ name, description, inputSchema }) => ({ name, description, inputSchema }));
    return this.#searchMode(config) ? [...SEARCH_TOOLS, ...tools] : tools;
  }

  // One MCP server per client session; all of them serve the same configuration.
  createServer() {
    const server = new Server(
      { name: RUNTIME_NAME, version: RUNTIME_VERSION },
      { capabilities: { tools: { listChanged: true } } },
    );
    server.oninitialized = () => this.#sessions.add(server);
    server.onclose = () => this.#sessions.delete(server);
    server.setRequestHandler(ListToolsRequestSchema, async () => ({ tools: await this.listTools() }));
    server.setRequestHandler(CallToolRequestSchema, (request, extra) => {
      const progressToken = request.params._meta?.progressToken;
      return this.callTool(request.params.name, request.params.arguments ?? {}, {
        client: server.getClientVersion(),
        signal: extra.signal,
        sendProgress:
          progressToken === undefined
            ? undefined
            : (progress) => extra.sendNotification({ method: 'notifications/progress', params: { ...progress, progressToken } }),
      });
    });
    return server;
  }

  async closeUpstreams() {
    await this.#pool.closeAll();
  }

  async callTool(name, args, context) {
    this.#callsInFlight += 1;
    try {
      return await this.#dispatchCall(this.#config, name, args, context);
    } finally {
      this.#callsInFlight -= 1;
      if (this.#callsInFlight === 0) for (const resolve of this.#idleWaiters.splice(0)) resolve();
    }
  }

  async #dispatchCall(config, name, args, context) {
    if (this.#searchMode(config)) {
      if (name === SEARCH_TOOL_NAME) return this.#searchTools(config, args);
      if (name === CALL_TOOL_NAME) {
        if (typeof args.name !== 'string') throw new ClientError(ErrorCode.InvalidParams, 'call_tool needs the tool name in "name"');
        const inner = args.arguments ?? {};
        if (inner === null || typeof inner !== 'object' || Array.isArray(inner)) {
          throw new ClientError(ErrorCode.InvalidParams, 'call_tool needs the tool arguments as an object in "arguments"');
        }
        return this.#callUpstreamTool(config, args.name, inner, context);
      }
    }
    return this.#callUpstreamTool(config, name, args, context);
  }

  async #searchTools(config, args) {
    if (typeof args.query !== 'string' || args.query.trim() === '') {
      throw new ClientError(ErrorCode.InvalidParams, 'search_tools needs a non-empty "query"');
    }
    const limit = Number.isInteger(args.limit) ? Math.min(Math.max(args.limit, 1), MAX_RESULT_LIMIT) : DEFAULT_RESULT_LIMIT;
    let queryVector;
    try {
      queryVector = await embedQuery(config.toolSearch, args.query);
    } catch (error) {
      if (error instanceof ToolSearchError) return errorResult(`Tool search failed: ${error.message}`);
      throw error;
    }
    const served = await listServedTools(config, this.#pool);
    const matches = rankTools(queryVector, served, config.embeddings, limit).map(({ tool, score }) => ({
      name: tool.name,
      description: tool.description,
      inputSchema: tool.inputSchema,
      score: Math.round(score * 10_000) / 10_000,
    }));
    return { content: [{ type: 'text', text: JSON.stringify(matches) }] };
  }

  // The served tool of that name; an unknown name of a configured server is audited as refused.
  async #resolveTool(config, name, args, context) {
    const started = performance.now();
    try {
      return await findServedTool(config, this.#pool, name);
    } catch (error) {
      const owner = splitToolName(name, config.servers.keys());
      if (owner === null) throw new ClientError(ErrorCode.InvalidParams, `Unknown tool: ${name}`);
      const policy = policyFor(config, owner.serverName);
      if (error instanceof UnknownToolError) {
        this.#audit(name, context, policy, { started, args, status: HTTP_FORBIDDEN, error: 'the tool is not served' });
        throw new ClientError(ErrorCode.InvalidParams, `Unknown tool: ${name}`);
      }
      const message = this.#upstreamFailure(error, config.servers.get(owner.serverName));
      this.#audit(name, context, policy, { started, args, status: HTTP_FAILED, error: message });
      if (!(error instanceof McpError)) this.#pool.reset(owner.serverName);
      throw new ClientError(ErrorCode.InternalError, `The upstream server ${owner.serverName} failed: ${message}`);
    }
  }

  #upstreamFailure(error, server) {
    return redactSecrets(String(error?.message ?? error).replace(SDK_ERROR_PREFIX, ''), server.secrets);
  }

  async #callUpstreamTool(config, name, args, context) {
    const tool = await this.#resolveTool(config, name, args, context);
    const server = config.servers.get(tool.serverName);
    const policy = policyFor(config, tool.serverName);
    const started = performance.now();
    const request = applyPiiPolicy(args, policy.request, { isResult: false });
    const audit = (outcome) =>
      this.#audit(name, context, policy, { started, args, requestDetections: request.detections, ...outcome });
    if (request.blocked) {
      const message = `${REQUEST_BLOCKED} (${foundTypes(request.detections)})`;
      audit({ status: HTTP_FORBIDDEN, error: message });
      return errorResult(message);
    }

    let upstreamResult;
    try {
      const client = await this.#pool.client(tool.serverName);
      upstreamResult = await client.callTool({ name: tool.upstreamName, arguments: request.value }, undefined, {
        signal: context.signal,
        timeout: UPSTREAM_CALL_TIMEOUT_MS,
        resetTimeoutOnProgress: true,
        onprogress: context.sendProgress && ((progress) => context.sendProgress(this.#cleanProgress(progress, server, policy))),
      });
    } catch (error) {
      const message = this.#upstreamFailure(error, server);
      audit({ status: HTTP_FAILED, error: message });
      if (error instanceof McpError) throw new ClientError(error.code, message);
      this.#pool.reset(tool.serverName);
      throw new ClientError(ErrorCode.InternalError, `The upstream server ${tool.serverName} failed: ${message}`);
    }

    const response = applyPiiPolicy(redactSecretsIn(upstreamResult, server.secrets), policy.response, { isResult: true });
    if (response.blocked) {
      const message = `${RESPONSE_BLOCKED} (${foundTypes(response.detections)})`;
      audit({ status: HTTP_FORBIDDEN, error: message, responseDetections: response.detections });
      return errorResult(message);
    }
    const result = policy.toon ? convertResultToToon(response.value) : response.value;
    const failed = result.isError === true;
    audit({
      status: failed ? HTTP_FAILED : HTTP_OK,
      error: failed ? textOfResult(result) : undefined,
      responseDetections: response.detections,
      result,
    });
    return result;
  }

  // Progress goes to the client as it comes; its message gets the treatment of a result, short
  // of blocking (a notification cannot be refused).
  #cleanProgress({ progress, total, message }, server, policy) {
    const cleaned = { progress, total };
    if (typeof message === 'string') {
      const redacted = redactSecrets(message, server.secrets);
      cleaned.message = policy.response === 'off' || policy.response === 'detect-only' ? redacted : maskAllPii(redacted);
    }
    return cleaned;
  }

  #audit(toolName, context, policy, outcome) {
    const client = context.client ?? {};
    const error =
      outcome.error === undefined
        ? undefined
        : cutCodePoints(maskAllPii(cutCodePoints(outcome.error, ERROR_MASK_WINDOW_CHARS)), ERROR_SUMMARY_CHARS);
    writeAuditEvent({
      toolName,
      durationMs: Math.round(performance.now() - outcome.started),
      inputBytes: byteLength(outcome.args),
      outputBytes: byteLength(outcome.result),
      isSuccess: outcome.status === HTTP_OK,
      httpStatus: outcome.status,
      errorSummary: error,
      clientName: typeof client.name === 'string' ? client.name : undefined,
      clientVersion: typeof client.version === 'string' ? client.version : undefined,
      piiDetections: outcome.requestDetections ?? undefined,
      responsePiiDetections: outcome.responseDetections ?? undefined,
      piiPolicy: policy.request,
      responsePiiPolicy: policy.response,
    });
  }
}

export function describeConfig(config) {
  return `${config.servers.size} server(s), ${config.catalogue.size} catalogue tool(s), dynamic search ${
    config.dynamicSearch && config.toolSearch !== null ? 'on' : 'off'
  }`;
}

