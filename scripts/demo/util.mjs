// Small helpers of the demo: free ports, short commands, the sqlite3 tool, and waiting for a state
// that no event announces (a file written, a port opened by another process).
import { spawnSync } from 'node:child_process';
import { inflateSync } from 'node:zlib';
import { createServer } from 'node:net';
import { setTimeout as sleep } from 'node:timers/promises';

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Runs a short command to its end: {ok, stdout, stderr}.
export function runCommand(command, args, input = '', encoding = 'utf8', env = process.env) {
  const result = spawnSync(command, args, { input, env, encoding: encoding === 'buffer' ? null : encoding });
  return { ok: result.status === 0, stdout: result.stdout, stderr: String(result.stderr ?? result.error?.message ?? '') };
}

// Runs `sql` on the database file with the sqlite3 tool (rows as JSON text with `json`), waiting
// for the agent's own transactions rather than failing on them.
export function sqlite(database, sql, json = false) {
  const result = runCommand('sqlite3', ['-cmd', '.timeout 5000', ...(json ? ['-json'] : []), database], `${sql};\n`);
  if (!result.ok) throw new Error(`sqlite3 ${database}: ${result.stderr.trim()}`);
  return result.stdout.trim();
}

// Resolves once `condition` (sync or async) holds; rejects after `timeoutMs`.
export async function waitFor(condition, timeoutMs, what = 'a condition') {
  const deadline = Date.now() + timeoutMs;
  while (!(await condition())) {
    if (Date.now() > deadline) throw new Error(`gave up waiting for ${what} after ${timeoutMs / 1000} s`);
    await sleep(100);
  }
}

// How many different byte values a PNG's image data holds once inflated: a blank or one-coloured
// picture (a window not drawn yet) has a handful at most, a drawn page hundreds.
export function distinctPixelBytes(png) {
  const chunks = [];
  for (let at = 8; at + 8 <= png.length;) {
    const length = png.readUInt32BE(at);
    if (png.toString('latin1', at + 4, at + 8) === 'IDAT') chunks.push(png.subarray(at + 8, at + 8 + length));
    at += 12 + length;
  }
  return new Set(inflateSync(Buffer.concat(chunks))).size;
}
