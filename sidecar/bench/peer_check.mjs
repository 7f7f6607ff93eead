// The cost of the HTTP endpoint's same-user check per new connection, at 100 and 10,000 rows of
// the kernel's socket table, and under a flood of another account's connections.
//   node bench/peer_check.mjs [--runs N] [--whole-path LABEL=BUNDLE ...]
// The matcher: the check of src/peer_user.mjs fed a synthetic /proc/net/tcp (its client row in
// the middle, at the end, or missing), beside the check as it was before it compared all four
// values of the connection (copied below), on the same files in the same run. Per check: the
// median time, and the median of its longest stretch without a turn of the event loop.
// The whole path (with --whole-path, each LABEL=BUNDLE a built runtime, e.g. the bundle built
// from the commit before the change, node build.mjs --outfile /tmp/before/index.mjs, and the
// current one): the runtime in HTTP mode, the real table grown to the row count with idle
// loopback connections, and the time from connecting to the answer of a first request.

import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { open } from 'node:fs/promises';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { performance } from 'node:perf_hooks';
import { parseArgs } from 'node:util';
import { PeerLookups } from '../src/peer_user.mjs';

// One connection's owner by a scan of its own, as each connection had before scans were shared.
const peerUid = (connection, tables) => new PeerLookups(tables).lookup(connection);

const { values } = parseArgs({
  options: { runs: { type: 'string', default: '200' }, 'whole-path': { type: 'string', multiple: true, default: [] } },
});
const RUNS = Number(values.runs);
const ROW_COUNTS = [100, 10_000];
const ENDPOINT_PORT = 40_000;

// ---- The check before (peer_user.mjs as it was), its table paths made a parameter.
function portOf(address) {
  return Number.parseInt(address.slice(address.lastIndexOf(':') + 1), 16);
}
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
async function peerUidBefore(clientPort, serverPort, tables) {
  for (const table of tables) {
    let text;
    try {
      text = await readWholeTable(table);
    } catch {
      continue;
    }
    for (const row of text.split('\n').slice(1)) {
      const columns = row.trim().split(/\s+/);
      if (columns.length <= 7) continue;
      if (portOf(columns[1]) === clientPort && portOf(columns[2]) === serverPort) return Number(columns[7]);
    }
  }
  return null;
}

// ---- Synthetic tables, in the kernel's format (rows of 149 characters and a newline).
const HEADER = '  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode';
const hexPort = (port) => port.toString(16).toUpperCase().padStart(4, '0');
function row(index, local, localPort, remote, remotePort, uid, inode) {
  const text = `${String(index).padStart(4)}: ${local}:${hexPort(localPort)} ${remote}:${hexPort(remotePort)} 01 00000000:00000000 00:00000000 00000000 ${String(uid).padStart(5)}        0 ${inode} 1 0000000000000000 20 4 30 10 -1`;
  return text.padEnd(149);
}
// rows rows, the client row at position target (none when null): client port 50,000 to the
// endpoint; the other rows other connections between 127.0.0.x ports.
function syntheticTable(path, rows, target) {
  const lines = [HEADER.padEnd(149)];
  for (let i = 0; i < rows; i += 1) {
    if (i === target) lines.push(row(i, '0100007F', 50_000, '0100007F', ENDPOINT_PORT, 1000, 900_000 + i));
    else lines.push(row(i, '0100007F', 10_000 + i, '0100007F', 20_000 + (i % 10_000), 1000 + (i % 7), 900_000 + i));
  }
  writeFileSync(path, `${lines.join('\n')}\n`);
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

// Times a check, with the longest stretch in which a setImmediate loop got no turn.
async function timed(check) {
  let last = performance.now();
  let longest = 0;
  let running = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) setImmediate(tick);
  };
  setImmediate(tick);
  const started = performance.now();
  const result = await check();
  const elapsed = performance.now() - started;
  running = false;
  longest = Math.max(longest, performance.now() - last);
  return { result, elapsed, longest };
}

async function measure(check, expected) {
  for (let i = 0; i < 10; i += 1) await check();
  const times = [];
  const blocks = [];
  for (let i = 0; i < RUNS; i += 1) {
    const { result, elapsed, longest } = await timed(check);
    if (result !== expected) throw new Error(`the check gave ${result}, not ${expected}`);
    times.push(elapsed);
    blocks.push(longest);
  }
  return `${median(times).toFixed(3).padStart(8)} ms   longest block ${median(blocks).toFixed(3).padStart(7)} ms`;
}

async function matcher() {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-peer-bench-'));
  const tcp6 = join(folder, 'tcp6');
  writeFileSync(tcp6, `${'  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode'}\n`);
  const connection = { clientAddress: '127.0.0.1', clientPort: 50_000, endpointAddress: '127.0.0.1', endpointPort: ENDPOINT_PORT };
  console.log(`the matcher on a synthetic table, median of ${RUNS} checks (load average ${readFileSync('/proc/loadavg', 'utf8').split(' ')[0]})`);
  try {
    for (const rows of ROW_COUNTS) {
      for (const [where, target] of [['middle', Math.floor(rows / 2)], ['end', rows - 1], ['missing', null]]) {
        const tcp = join(folder, `tcp-${rows}-${where}`);
        syntheticTable(tcp, rows, target);
        const expected = target === null ? null : 1000;
        const tables = [{ path: tcp, family: 4 }, { path: tcp6, family: 6 }];
        const before = await measure(() => peerUidBefore(50_000, ENDPOINT_PORT, [tcp, tcp6]), expected);
        const after = await measure(() => peerUid(connection, tables), expected);
        console.log(`${String(rows).padStart(6)} rows, row ${where.padEnd(7)}  before ${before}   after ${after}`);
      }
    }
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// ---- A flood: 300 connections of another account open at once with one of ours among them, at
// 18,000 rows. Each connection with a scan of its own (as the endpoint looked them up before it
// shared its scans), beside the endpoint's shared lookups; the time until ours is answered.
async function flood() {
  const folder = mkdtempSync(join(tmpdir(), 'nuvari-peer-bench-'));
  const tcp = join(folder, 'tcp');
  const tcp6 = join(folder, 'tcp6');
  const rows = 18_000;
  syntheticTable(tcp, rows, Math.floor(rows / 2));
  writeFileSync(tcp6, '  sl  local_address                         remote_address\n');
  const tables = [{ path: tcp, family: 4 }, { path: tcp6, family: 6 }];
  const connection = (port) => ({ clientAddress: '127.0.0.1', clientPort: port, endpointAddress: '127.0.0.1', endpointPort: ENDPOINT_PORT });
  // The other account's rows: ports 10,000 + i to 20,000 + i, spread over the table.
  const others = Array.from({ length: 300 }, (_, i) => ({ ...connection(10_000 + i * 50), endpointPort: 20_000 + ((i * 50) % 10_000) }));
  const runs = Math.min(RUNS, 20);
  const time = async (lookup) => {
    const times = [];
    for (let i = 0; i < runs; i += 1) {
      const started = performance.now();
      const all = others.map((other) => lookup(other));
      const ours = await lookup(connection(50_000));
      times.push(performance.now() - started);
      if (ours !== 1000) throw new Error(`ours gave ${ours}`);
      await Promise.all(all);
    }
    return `${median(times).toFixed(1).padStart(7)} ms`;
  };
  try {
    const shared = new PeerLookups(tables);
    console.log(`\na flood of 300 lookups and ours at ${rows} rows, median of ${runs}:  a scan each ${await time((c) => peerUid(c, tables))}   shared scans ${await time((c) => shared.lookup(c))}`);
  } finally {
    rmSync(folder, { recursive: true, force: true });
  }
}

// ---- The whole path.
function tableRows() {
  return ['/proc/net/tcp', '/proc/net/tcp6'].reduce((sum, path) => sum + readFileSync(path, 'latin1').split('\n').length - 2, 0);
}

function startRuntime(bundle) {
  const home = mkdtempSync(join(tmpdir(), 'nuvari-peer-bench-home-'));
  const child = spawn(process.execPath, [bundle], {
    env: { PATH: process.env.PATH, HOME: home, NUVARI_MCP_HTTP_SERVER: '1', NUVARI_MCP_HTTP_PORT: '0' },
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const match = /listening on http:\/\/127\.0\.0\.1:(\d+)\/mcp/.exec(text);
      if (match) resolve({ port: Number(match[1]), stop: () => { child.stdin.end(); rmSync(home, { recursive: true, force: true }); } });
    });
    child.once('exit', (code) => reject(new Error(`the runtime exited with ${code}: ${text}`)));
  });
}

// Connect, one request, the answer's status line: one new connection's time.
function firstAnswer(port) {
  return new Promise((resolve, reject) => {
    const started = performance.now();
    const req = http.request({ host: '127.0.0.1', port, path: '/elsewhere', agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve({ elapsed: performance.now() - started, status: res.statusCode }));
    });
    req.on('error', reject);
    req.end();
  });
}

async function wholePath(bundles) {
  const idle = net.createServer((socket) => socket.on('error', () => {}));
  await new Promise((resolve) => idle.listen(0, '127.0.0.1', resolve));
  const sockets = [];
  const runtimes = [];
  try {
    for (const bundle of bundles) runtimes.push({ label: bundle.slice(0, bundle.indexOf('=')), ...(await startRuntime(bundle.slice(bundle.indexOf('=') + 1))) });
    console.log(`\nthe whole path: connect, one request, its answer; median of ${Math.min(RUNS, 200)} new connections`);
    for (const rows of ROW_COUNTS) {
      // Each idle loopback connection lists two rows (its two ends).
      while (tableRows() < rows - 1) {
        const batch = Math.max(1, Math.min(500, Math.floor((rows - tableRows()) / 2)));
        sockets.push(...(await Promise.all(Array.from({ length: batch }, () => new Promise((resolve) => {
          const socket = net.connect(idle.address().port, '127.0.0.1', () => resolve(socket));
          socket.on('error', () => {});
        })))));
      }
      const line = [];
      for (const runtime of runtimes) {
        for (let i = 0; i < 10; i += 1) await firstAnswer(runtime.port);
        const times = [];
        for (let i = 0; i < Math.min(RUNS, 200); i += 1) {
          const { elapsed, status } = await firstAnswer(runtime.port);
          if (status !== 404) throw new Error(`${runtime.label} answered ${status}`);
          times.push(elapsed);
        }
        line.push(`${runtime.label} ${median(times).toFixed(3).padStart(8)} ms`);
      }
      console.log(`${String(tableRows()).padStart(6)} rows  ${line.join('   ')}`);
    }
  } finally {
    for (const socket of sockets) socket.destroy();
    idle.close();
    for (const runtime of runtimes) runtime.stop();
  }
}

await matcher();
await flood();
if (values['whole-path'].length > 0) await wholePath(values['whole-path']);
