// The same-user check's lookups against the kernel's socket table, on tables written here: the
// module itself rather than the bundle, since only it takes the tables' paths. Another account
// can open connections by the hundred, each wanting a lookup: they share one scan of the table at
// a time, so that the table is never read by more than one scan and our own connection waits for
// at most two.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, constants, mkdtempSync, openSync, rmSync, writeFileSync } from 'node:fs';
import { open } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { PeerLookups } from '../src/peer_user.mjs';
import { withTimeout } from './harness.mjs';

const HEADER = '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n';
const ENDPOINT_PORT = 33420;
const hexPort = (port) => port.toString(16).toUpperCase().padStart(4, '0');
// A client socket's row on this (little-endian) machine: 127.0.0.1:port to the endpoint.
function clientRow(index, port, uid, inode = 900_000 + index) {
  return `${String(index).padStart(4)}: 0100007F:${hexPort(port)} 0100007F:${hexPort(ENDPOINT_PORT)} 01 00000000:00000000 00:00000000 00000000 ${String(uid).padStart(5)}        0 ${inode} 1 0000000000000000 20 4 30 10 -1\n`;
}
const connection = (port) => ({ clientAddress: '127.0.0.1', clientPort: port, endpointAddress: '127.0.0.1', endpointPort: ENDPOINT_PORT });

describe('peer lookups', () => {
  let folder;
  let tcp6;
  before(() => {
    folder = mkdtempSync(join(tmpdir(), 'nuvari-peer-lookups-'));
    tcp6 = join(folder, 'tcp6');
    writeFileSync(tcp6, HEADER);
  });
  after(() => {
    // Scans still waiting to open the FIFO (only a faulty check leaves any) get an empty table, so
    // that the process can end.
    for (let i = 0; i < 400; i += 1) {
      try {
        closeSync(openSync(join(folder, 'fifo'), constants.O_WRONLY | constants.O_NONBLOCK));
      } catch {
        break;
      }
    }
    rmSync(folder, { recursive: true, force: true });
  });

  it('answers each of many lookups at once with its own row, wherever it lies in the table', async () => {
    const tcp = join(folder, 'tcp');
    // 3,000 rows of about 150 bytes: the table runs over several pieces of 64 KiB.
    const rows = [];
    for (let i = 0; i < 3000; i += 1) rows.push(clientRow(i, 20_000 + i, 1000 + (i % 5), i % 7 === 0 ? 0 : undefined));
    writeFileSync(tcp, HEADER + rows.join(''));
    const lookups = new PeerLookups([{ path: tcp, family: 4 }, { path: tcp6, family: 6 }]);
    const cases = [
      ...[1, 2, 1499, 2998, 2999].map((i) => ({ port: 20_000 + i, owner: 1000 + (i % 5) })),
      { port: 20_000, owner: null }, // listed without an inode
      { port: 20_000 + 2996, owner: null }, // likewise, near the end
      { port: 19_999, owner: null }, // not listed
    ];
    const owners = await Promise.all([...cases, ...cases].map(({ port }) => lookups.lookup(connection(port))));
    assert.deepEqual(owners, [...cases, ...cases].map(({ owner }) => owner));
    assert.equal(await lookups.lookup({ ...connection(20_001), clientAddress: '::1' }), null, 'not IPv4');
  });

  // The IPv4 table is a FIFO: each scan that opens it gets the rows this test writes into it then,
  // and two scans at once would split them between themselves. Our own connection's row is in the
  // IPv6 table (a v4-mapped one), which a scan reads after it has closed the FIFO.
  it('reads the table with one scan at a time, the next one for every lookup that came meanwhile', async () => {
    const fifo = join(folder, 'fifo');
    execFileSync('mkfifo', [fifo]);
    const mapped = join(folder, 'tcp6-ours');
    const v4Mapped = (port) => `0000000000000000FFFF00000100007F:${hexPort(port)}`;
    writeFileSync(mapped, `${HEADER}   0: ${v4Mapped(40_000)} ${v4Mapped(ENDPOINT_PORT)} 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0000000000000000 20 4 30 10 -1\n`);
    const lookups = new PeerLookups([{ path: fifo, family: 4 }, { path: mapped, family: 6 }]);
    const ours = lookups.lookup(connection(40_000));
    const firstScan = await withTimeout(open(fifo, 'w'), 5000, 'the first scan');
    await firstScan.write(HEADER);
    // Another account's connections by the hundred, while the first scan reads.
    const others = Array.from({ length: 300 }, (_, i) => lookups.lookup(connection(41_000 + i)));
    await firstScan.write(clientRow(0, 39_999, 1000));
    await firstScan.close();
    assert.equal(await withTimeout(ours, 5000, 'our lookup'), 1000);

    const secondScan = await withTimeout(open(fifo, 'w'), 5000, 'the second scan');
    await secondScan.write(HEADER + others.map((_, i) => clientRow(i + 1, 41_000 + i, 65534)).join(''));
    await secondScan.close();
    assert.deepEqual(await withTimeout(Promise.all(others), 5000, 'the other lookups'), others.map(() => 65534));
  });
});
