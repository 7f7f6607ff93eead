// The organisations the testbed plays: their realm, users, catalogue, device policy, devices, audit
// uploads and sessions. Everything lives in memory; tests change it through the control port.
import { HttpError } from './http_util.mjs';

export const AUTH_HOST = 'login.nuvari.test';
export const ORG_DOMAIN = 'orgs.nuvari.test';
export const API_HOST = 'api.nuvari.test';
export const CLIENT_ID = 'nuvari-desktop';
export const TOKEN_SOURCES = ['claude_code.otel', 'codex.otel', 'gemini_cli.otel', 'copilot.otel'];

const SLUG = /^[a-z0-9](?:[a-z0-9-]{0,48}[a-z0-9])?$/;
const REALM = /^[a-z0-9]+$/;

export function issuerOf(realm) {
  return `https://${AUTH_HOST}/realms/tenant-${realm}`;
}

export function managerUrlOf(slug) {
  return `https://${slug}.${ORG_DOMAIN}`;
}

function defaultUsers(slug) {
  return [
    { username: 'alice', sub: `${slug}-user-alice`, name: '山田 花子', email: `alice@${slug}.example`,
      role: 'MEMBER' },
    { username: 'bob', sub: `${slug}-user-bob`, name: 'Bob Smith', email: `bob@${slug}.example`,
      role: 'ADMIN' },
  ];
}

function defaultPolicy(slug) {
  const endpoint = `https://otlp.${slug}.${ORG_DOMAIN}`;
  return {
    version: '2026-01-01.1',
    enforced: { 'claude-code': true, codex: true, 'gemini-cli': false, copilot: false },
    overwriteForeignEndpoint: false,
    onUserEdit: 'REVERT',
    tools: {
      'claude-code': {
        env: {
          CLAUDE_CODE_ENABLE_TELEMETRY: '1',
          OTEL_EXPORTER_OTLP_ENDPOINT: endpoint,
          OTEL_EXPORTER_OTLP_PROTOCOL: 'http/protobuf',
          OTEL_LOGS_EXPORTER: 'otlp',
          OTEL_METRICS_EXPORTER: 'otlp',
        },
        tokenSource: 'claude_code.otel',
      },
      codex: {
        toml: {
          'otel.environment': 'production',
          'otel.log_user_prompt': false,
          'otel.exporter.otlp-http.endpoint': `${endpoint}/v1/logs`,
          'otel.exporter.otlp-http.protocol': 'binary',
        },
        tokenSource: 'codex.otel',
      },
      'gemini-cli': {
        settings: {
          'telemetry.enabled': true,
          'telemetry.target': 'local',
          'telemetry.otlpEndpoint': endpoint,
          'telemetry.otlpProtocol': 'http',
          'telemetry.logPrompts': false,
        },
        tokenSource: 'gemini_cli.otel',
      },
      copilot: {
        endpoint,
        protocol: 'http/protobuf',
        capture: { prompts: false, toolArguments: false },
        tokenSource: 'copilot.otel',
        overwriteForeignEndpoint: false,
      },
    },
    cowork: { contentCapture: [] },
    desktop: { userCanQuit: true },
  };
}

export function catalogItem(id, overrides = {}) {
  return {
    id,
    managerCanonicalCatalogId: `canonical-${id}`,
    source: 'manager',
    name: `Server ${id}`,
    description: `MCP server ${id}`,
    iconUrl: null,
    status: 'available',
    permissions: { read: true, write: false, execute: true },
    transportType: 'STREAMABLE_HTTP',
    authType: 'NONE',
    inputFields: [],
    tools: [{ name: 'search', description: 'Searches the documents', allowed: true, riskLevel: 'LOW',
      accessMode: 'READ' }],
    connectionTemplate: { transportType: 'STREAMABLE_HTTP', command: null, args: [],
      url: `https://mcp.example/${id}`, authType: 'NONE', inputFields: [] },
    piiPolicy: { request: 'MASK', response: 'DETECT' },
    ...overrides,
  };
}

function defaultCatalog() {
  return [
    catalogItem('context7', { name: 'Context7', description: 'Up-to-date library documentation' }),
    catalogItem('github', { name: 'GitHub', authType: 'OAUTH',
      connectionTemplate: { transportType: 'STREAMABLE_HTTP', command: null, args: [],
        url: 'https://mcp.example/github', authType: 'OAUTH', inputFields: [], oauthScopes: ['repo'] },
      piiPolicy: { request: 'OFF', response: 'BLOCK' } }),
  ];
}

function assertObject(value, what) {
  if (value === null || typeof value !== 'object' || Array.isArray(value)) {
    throw new HttpError(400, { error: `${what} must be an object` });
  }
}

function assertString(value, what) {
  if (typeof value !== 'string' || value.length === 0) {
    throw new HttpError(400, { error: `${what} must be a non-empty string` });
  }
}

function checkLifetime(value, what) {
  if (!Number.isInteger(value) || value < 1 || value > 10 * 365 * 86400) {
    throw new HttpError(400, { error: `${what} must be a positive number of seconds` });
  }
}

function checkUser(input) {
  assertObject(input, 'a user');
  for (const key of ['username', 'sub']) assertString(input[key], key);
  for (const key of ['name', 'email', 'preferred_username', 'role']) {
    if (input[key] !== undefined && input[key] !== null && typeof input[key] !== 'string') {
      throw new HttpError(400, { error: `${key} must be a string or null` });
    }
  }
  for (const key of ['groups', 'orgUnits', 'permissions']) {
    if (input[key] !== undefined && !Array.isArray(input[key])) {
      throw new HttpError(400, { error: `${key} must be an array` });
    }
  }
  return { role: 'MEMBER', groups: [], orgUnits: [], permissions: [], ...input };
}

export class Organization {
  constructor(input) {
    assertObject(input, 'an organisation');
    if (typeof input.slug !== 'string' || !SLUG.test(input.slug)) {
      throw new HttpError(400, { error: 'slug must be 1 to 50 of a-z, 0-9 and "-", not starting or ending with "-"' });
    }
    const realm = input.realm ?? input.slug.replaceAll('-', '');
    if (typeof realm !== 'string' || !REALM.test(realm)) {
      throw new HttpError(400, { error: 'realm must be one or more of a-z and 0-9' });
    }
    this.slug = input.slug;
    this.realm = realm;
    if (input.id !== undefined) assertString(input.id, 'id');
    this.id = input.id ?? `org-${input.slug}`;
    this.name = input.name ?? `${input.slug} organisation`;
    this.logoUrl = input.logoUrl ?? null;
    this.features = { catalog: true, accessRequests: false, policySync: true, auditLogSync: true,
      aiTelemetrySync: true };
    this.policy = defaultPolicy(this.slug);
    this.catalog = defaultCatalog();
    this.tokenLifetimes = { accessToken: 300, idToken: 3600, refreshToken: 86400 };
    this.accessTokenFormat = 'jwt';
    this.otlp = { endpoint: `https://otlp.${this.slug}.${ORG_DOMAIN}`, tokenLifetime: 30 * 86400 };
    this.users = new Map();
    this.devices = new Map();
    this.nextDevice = 1;
    this.auditLogs = [];
    this.auditRejectIds = new Set();
    this.revokedSessions = new Map();
    this.update({ users: defaultUsers(this.slug), ...input });
  }

  get issuer() {
    return issuerOf(this.realm);
  }

  get managerUrl() {
    return managerUrlOf(this.slug);
  }

  // What the tenant lookup answers: the organisation's own path below its host.
  get connectionUrl() {
    return `${this.managerUrl}/t/${this.slug}`;
  }

  // Applies the settable parts of an organisation; unknown keys are refused so that a typo in a
  // test shows at once. Policy, catalogue, features and users' session parts are served as given,
  // so that a test can also hand the agent replies of the wrong shape.
  update(input) {
    assertObject(input, 'an organisation');
    const known = new Set(['slug', 'realm', 'id', 'name', 'logoUrl', 'users', 'features', 'policy',
      'catalog', 'tokenLifetimes', 'accessTokenFormat', 'otlp', 'auditRejectIds']);
    for (const key of Object.keys(input)) {
      if (!known.has(key)) throw new HttpError(400, { error: `unknown organisation key: ${key}` });
    }
    if (input.name !== undefined) assertString(input.name, 'name');
    if (input.name !== undefined) this.name = input.name;
    if (input.logoUrl !== undefined) {
      if (input.logoUrl !== null && typeof input.logoUrl !== 'string') {
        throw new HttpError(400, { error: 'logoUrl must be a string or null' });
      }
      this.logoUrl = input.logoUrl;
    }
    if (input.features !== undefined) {
      assertObject(input.features, 'features');
      this.features = { ...this.features, ...input.features };
    }
    if (input.policy !== undefined) {
      assertObject(input.policy, 'policy');
      this.policy = input.policy;
    }
    if (input.catalog !== undefined) {
      if (!Array.isArray(input.catalog)) throw new HttpError(400, { error: 'catalog must be an array' });
      this.catalog = input.catalog;
    }
    if (input.tokenLifetimes !== undefined) {
      assertObject(input.tokenLifetimes, 'tokenLifetimes');
      for (const [key, value] of Object.entries(input.tokenLifetimes)) {
        if (!(key in this.tokenLifetimes)) throw new HttpError(400, { error: `unknown token lifetime: ${key}` });
        checkLifetime(value, key);
      }
      this.tokenLifetimes = { ...this.tokenLifetimes, ...input.tokenLifetimes };
    }
    if (input.accessTokenFormat !== undefined) {
      if (!['jwt', 'opaque'].includes(input.accessTokenFormat)) {
        throw new HttpError(400, { error: 'accessTokenFormat must be "jwt" or "opaque"' });
      }
      this.accessTokenFormat = input.accessTokenFormat;
    }
    if (input.otlp !== undefined) {
      assertObject(input.otlp, 'otlp');
      if (input.otlp.tokenLifetime !== undefined) checkLifetime(input.otlp.tokenLifetime, 'otlp.tokenLifetime');
      this.otlp = { ...this.otlp, ...input.otlp };
    }
    if (input.auditRejectIds !== undefined) {
      if (!Array.isArray(input.auditRejectIds) || !input.auditRejectIds.every(Number.isInteger)) {
        throw new HttpError(400, { error: 'auditRejectIds must be an array of integers' });
      }
      this.auditRejectIds = new Set(input.auditRejectIds);
    }
    if (input.users !== undefined) {
      if (!Array.isArray(input.users)) throw new HttpError(400, { error: 'users must be an array' });
      this.users = new Map();
      for (const user of input.users) this.putUser(user);
    }
  }

  putUser(input) {
    const user = checkUser(input);
    for (const other of this.users.values()) {
      if (other.sub === user.sub && other.username !== user.username) {
        throw new HttpError(409, { error: `sub ${user.sub} belongs to ${other.username}` });
      }
    }
    this.users.set(user.username, user);
    return user;
  }

  userBySub(sub) {
    for (const user of this.users.values()) if (user.sub === sub) return user;
    return undefined;
  }

  newDeviceId() {
    const id = `dev-${this.slug}-${String(this.nextDevice).padStart(4, '0')}`;
    this.nextDevice += 1;
    return id;
  }

  summary() {
    return {
      slug: this.slug,
      realm: this.realm,
      id: this.id,
      name: this.name,
      logoUrl: this.logoUrl,
      issuer: this.issuer,
      managerUrl: this.managerUrl,
      features: this.features,
      policy: this.policy,
      catalog: this.catalog,
      tokenLifetimes: this.tokenLifetimes,
      accessTokenFormat: this.accessTokenFormat,
      otlp: this.otlp,
      users: [...this.users.values()],
      auditRejectIds: [...this.auditRejectIds],
      revokedSessions: Object.fromEntries(this.revokedSessions),
    };
  }
}
