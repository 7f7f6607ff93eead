// The local account behind a loopback TCP connection (Linux). Every account of the machine can
// reach 127.0.0.1, so the HTTP endpoint serves only connections whose client socket belongs to
// our own uid: the kernel lists each socket with its owner in /proc/net/tcp and /proc/net/tcp6.

import { open } from 'node:fs/promises';

const SOCKET_TABLES = ['/proc/net/tcp', '/proc/net/tcp6'];
// Columns of a table row: sl, local_address, rem_address, st, queues, timer, retrnsmt, uid.
const LOCAL_COLUMN = 1;
const REMOTE_COLUMN = 2;
const UID_COLUMN = 7;

function portOf(address) {
  return Number.parseInt(address.slice(address.lastIndexOf(':') + 1), 16);
}

// The whole of a /proc table. The kernel hands such a file out a page at a time (its size reads
// as 0), and fs.promises.readFile of Node.js 18 returns the first page only: a busy machine's
// table goes on well beyond it. So this reads on until the end.
async function readWholeTable(path) {
  const handle = await open(path, 'r');
  try {
    const chunks = [];
    const buffer = Buffer.allocUnsafe(64 * 1024);
    for (;;) {
      const { bytesRead } = await handle.read(buffer, 0, buffer.length, null);
      if (bytesRead === 0) break;
      chunks.push(Buffer.from(buffer.subarray(0, bytesRead)));
    }
    return Buffer.concat(chunks).toString('latin1');
  } finally {
    await handle.close();
  }
}

// The uid owning the client end of a connection from clientPort to serverPort on this machine,
// or null when no table lists it.
export async function peerUid(clientPort, serverPort) {
  for (const table of SOCKET_TABLES) {
    let text;
    try {
      text = await readWholeTable(table);
    } catch {
      continue;
    }
    for (const row of text.split('\n').slice(1)) {
      const columns = row.trim().split(/\s+/);
      if (columns.length <= UID_COLUMN) continue;
      if (portOf(columns[LOCAL_COLUMN]) === clientPort && portOf(columns[REMOTE_COLUMN]) === serverPort) {
        return Number(columns[UID_COLUMN]);
      }
    }
  }
  return null;
}
