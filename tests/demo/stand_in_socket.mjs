// A stand-in of the agent's control socket for the demo's tests: a server on a socket in a folder
// of its own, which `onConnection` answers, and the demo's side of one connection to it.
import { mkdtempSync, rmSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

// Runs `body` with the connected socket; the server and its folder go afterwards.
export async function withStandInSocket(onConnection, body) {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-control-socket-'));
  const path = join(folder, 'control.sock');
  const server = createServer(onConnection);
  try {
    await new Promise((resolve) => server.listen(path, resolve));
    const socket = await new Promise((resolve, reject) => {
      const connection = createConnection(path, () => resolve(connection));
      connection.once('error', reject);
    });
    try {
      return await body(socket);
    } finally {
      socket.destroy();
    }
  } finally {
    server.close();
    rmSync(folder, { recursive: true, force: true });
  }
}
