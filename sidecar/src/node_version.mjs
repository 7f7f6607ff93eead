// The first module this program evaluates (main.mjs imports it before any other, and the bundle
// keeps that order): on a Node.js older than the program supports it says so in one log line
// and ends the program before any other module runs, rather than failing later and obscurely
// (undici 6 needs 18.17, the MCP SDK's HTTP server 18.14.1, Happy Eyeballs' switch 18.18).
// It imports nothing: older releases still parse and link the bundle (esbuild targets node18,
// and it imports only what Node.js 18.0 has), so this runs there. Releases too old to parse it
// are stopped by the launcher, packaging/nuvari-node, before it starts this program.

export const OLDEST_NODE = '18.19';

// The line to report when version (process.versions.node) is older than OLDEST_NODE, else null.
export function unsupportedNode(version) {
  const [major, minor] = String(version).split('.').map(Number);
  const [oldestMajor, oldestMinor] = OLDEST_NODE.split('.').map(Number);
  if (major > oldestMajor || (major === oldestMajor && minor >= oldestMinor)) return null;
  return `the nuvari MCP runtime needs Node.js ${OLDEST_NODE} or later; found ${version}`;
}

const problem = unsupportedNode(process.versions.node);
if (problem !== null) {
  process.stderr.write(`[WARN] mcp-runtime: ${problem}\n`);
  process.exit(1);
}
