// The local account behind a loopback TCP connection (Linux). Every account of the machine can
// reach 127.0.0.1, so the HTTP endpoint serves only connections whose client socket belongs to
// our own uid: the kernel lists each socket with its owner in /proc/net/tcp and /proc/net/tcp6.
//
// The client's socket is the row whose local address is the client's address and port and whose
// remote address is the endpoint's, all four compared: a live connection holds those four
// uniquely, while any one port of them can be taken by another account's socket on another
// 127/8 address (or is our own accepted socket's, listed the other way round).

import { open } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';

// The tables to search, in order: IPv4 sockets, then IPv6 ones (a client's IPv6 socket that
// reaches 127.0.0.1 is listed there with the v4-mapped addresses).
export const SOCKET_TABLES = [
  { path: '/proc/net/tcp', family: 4 },
  { path: '/proc/net/tcp6', family: 6 },
];
// A table is read this much at a time, and each piece searched before the next is read: a busy
// machine's table runs to megabytes, the rows sought are often near its start, and no piece
// holds the event loop for long.
const CHUNK_BYTES = 64 * 1024;
const NEWLINE = 0x0a;
// After the two addresses of a row: st, tx_queue:rx_queue, tr:tm->when, retrnsmt, uid, timeout,
// inode.
const UID_FIELD = 4;
const INODE_FIELD = 6;
// The row number that begins each row, up to the first address.
const ROW_START = /\s*\d+: /y;
const LITTLE_ENDIAN = os.endianness() === 'LE';

// The four bytes of an IPv4 address, from its text or its v4-mapped IPv6 text; null otherwise.
function ipv4Bytes(address) {
  if (typeof address !== 'string') return null;
  const text = address.toLowerCase().startsWith('::ffff:') ? address.slice(7) : address;
  if (!net.isIPv4(text)) return null;
  return Buffer.from(text.split('.').map(Number));
}

// An address as the kernel prints it: each 32-bit word with %08X of the word as the machine
// reads it from memory (the bytes reversed on little-endian machines).
function kernelHex(bytes) {
  let hex = '';
  for (let offset = 0; offset < bytes.length; offset += 4) {
    const word = LITTLE_ENDIAN ? bytes.readUInt32LE(offset) : bytes.readUInt32BE(offset);
    hex += word.toString(16).toUpperCase().padStart(8, '0');
  }
  return hex;
}

function endpointText(bytes, port, family) {
  const address = family === 4 ? bytes : Buffer.concat([Buffer.alloc(10), Buffer.from([0xff, 0xff]), bytes]);
  return `${kernelHex(address)}:${port.toString(16).toUpperCase().padStart(4, '0')}`;
}

function validPort(port) {
  return Number.isInteger(port) && port > 0 && port <= 65535;
}

// The text "LOCAL REMOTE " that begins the client socket's row in a table of that family, after
// the row number; null when the connection is not IPv4 (the endpoint listens on 127.0.0.1 only).
function clientRowKey({ clientAddress, clientPort, endpointAddress, endpointPort }, family) {
  const client = ipv4Bytes(clientAddress);
  const endpoint = ipv4Bytes(endpointAddress);
  if (client === null || endpoint === null || !validPort(clientPort) || !validPort(endpointPort)) return null;
  return `${endpointText(client, clientPort, family)} ${endpointText(endpoint, endpointPort, family)} `;
}

// The owner's uid in the rest of a row after its two addresses; null for a row without an inode,
// a socket no process holds: one in TIME_WAIT (the kernel lists those with uid 0) or one its owner
// closed. It proves no account, and the four values are not listed twice, so the search ends there.
function ownerOf(rest) {
  const fields = rest.trim().split(/\s+/);
  if (fields.length <= INODE_FIELD || fields[INODE_FIELD] === '0' || !/^\d+$/.test(fields[UID_FIELD])) return null;
  return Number(fields[UID_FIELD]);
}

// Finds the rows of one table that begin (after their row number) with the keys of wanted, a map
// from a key to the callbacks that want its owner, and calls each with the owner; each key found is
// removed. Reads no further than the last of them.
async function scanTable(path, wanted) {
  const handle = await open(path, 'r');
  try {
    let buffer = Buffer.allocUnsafe(CHUNK_BYTES);
    let filled = 0;
    for (;;) {
      if (filled === buffer.length) {
        // A line longer than a whole piece: no table row is, but the buffer grows rather than
        // losing it.
        const larger = Buffer.allocUnsafe(buffer.length * 2);
        buffer.copy(larger, 0, 0, filled);
        buffer = larger;
      }
      const { bytesRead } = await handle.read(buffer, filled, buffer.length - filled, null);
      const ended = bytesRead === 0;
      filled += bytesRead;
      // Whole lines only; the piece of a line at the end waits for the rest of it.
      const searched = ended ? filled : buffer.lastIndexOf(NEWLINE, filled - 1) + 1;
      const lines = buffer.toString('latin1', 0, searched);
      for (let at = 0; at < lines.length && wanted.size > 0; ) {
        const newline = lines.indexOf('\n', at);
        const end = newline === -1 ? lines.length : newline;
        ROW_START.lastIndex = at;
        if (ROW_START.test(lines)) {
          const keyStart = ROW_START.lastIndex;
          // Every key of one table has the same length: the two addresses and their spaces.
          const keyEnd = lines.indexOf(' ', lines.indexOf(' ', keyStart) + 1) + 1;
          const key = keyEnd > 0 && keyEnd <= end ? lines.slice(keyStart, keyEnd) : null;
          const callbacks = key === null ? undefined : wanted.get(key);
          if (callbacks !== undefined) {
            wanted.delete(key);
            const owner = ownerOf(lines.slice(keyEnd, end));
            for (const callback of callbacks) callback(owner);
          }
        }
        at = end + 1;
      }
      if (ended || wanted.size === 0) return;
      buffer.copy(buffer, 0, searched, filled);
      filled -= searched;
    }
  } finally {
    await handle.close();
  }
}

// The owners of connections on this machine, one scan of the tables at a time: a connection that
// opens while a scan runs waits for the next one, which looks up every connection waiting by then.
// However many connections another account opens at once, the tables are read at most twice
// before a connection of ours is answered, and never by more than one scan at a time.
export class PeerLookups {
  #tables;
  #waiting = [];
  #scanning = false;

  // tables is for tests and benchmarks.
  constructor(tables = SOCKET_TABLES) {
    this.#tables = tables;
  }

  // The uid owning the client socket of a connection (connection: clientAddress, clientPort,
  // endpointAddress, endpointPort as the endpoint's socket reports them), or null when no table
  // lists that socket as one a process holds.
  lookup(connection) {
    return new Promise((resolve) => {
      this.#waiting.push({ connection, resolve });
      if (!this.#scanning) this.#scanAll();
    });
  }

  async #scanAll() {
    this.#scanning = true;
    try {
      while (this.#waiting.length > 0) {
        const batch = this.#waiting;
        this.#waiting = [];
        // A fault of the scan itself answers its lookups as unknown users (refused), never leaves
        // them waiting.
        await this.#scan(batch).catch(() => {});
        for (const entry of batch) entry.resolve(null);
      }
    } finally {
      this.#scanning = false;
    }
  }

  // Answers the lookups of batch that a table lists: through the tables in order, each taking those
  // not found yet. The caller answers the rest.
  async #scan(batch) {
    let left = batch.map((entry) => ({ ...entry, done: false }));
    for (const { path, family } of this.#tables) {
      const wanted = new Map();
      for (const entry of left) {
        const key = clientRowKey(entry.connection, family);
        const answer = (owner) => {
          entry.done = true;
          entry.resolve(owner);
        };
        if (key === null) answer(null);
        else if (wanted.has(key)) wanted.get(key).push(answer);
        else wanted.set(key, [answer]);
      }
      if (wanted.size === 0) return;
      try {
        await scanTable(path, wanted);
      } catch {
        // A table that cannot be read proves nothing; the next one may.
      }
      left = left.filter((entry) => !entry.done);
    }
  }
}
