// How this program introduces itself to MCP clients and upstream servers.
export const RUNTIME_NAME = 'nuvari-mcp-runtime';
export const RUNTIME_VERSION = '0.4.21';
