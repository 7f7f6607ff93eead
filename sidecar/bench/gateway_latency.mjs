// Benchmark: the latency that the gateway adds to a tools/call (median over 1,000 calls, against
// calling the same upstream directly), and the resident memory of the idle program.
//   node bench/gateway_latency.mjs [path to the bundle]
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { startHttpUpstream } from '../test/fixtures/http_upstream.mjs';
import {
  FIXTURES,
  RuntimeProcess,
  connectHttpClient,
  connectStdioClient,
  runtimeConfig,
  stdioFixtureServer,
} from '../test/harness.mjs';

const CALLS = 1000;
const WARM_UP = 50;
const REQUEST = { name: 'add', arguments: { a: 20, b: 22 } };

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = sorted.length >> 1;
  return sorted.length % 2 === 1 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

async function timeCalls(client, name) {
  for (let i = 0; i < WARM_UP; i += 1) await client.callTool({ ...REQUEST, name });
  const samples = [];
  for (let i = 0; i < CALLS; i += 1) {
    const started = process.hrtime.bigint();
    await client.callTool({ ...REQUEST, name });
    samples.push(Number(process.hrtime.bigint() - started) / 1e6);
  }
  return median(samples);
}

function residentKiB(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+) kB/.exec(status)[1]);
}

// The tool named in allowedTools with a catalogue entry; a fresh install's configuration names
// no tools, and the upstream's own list is served (the BENCH_DISCOVERY=1 variant).
const discovery = process.env.BENCH_DISCOVERY === '1';
const config = runtimeConfig({ servers: [stdioFixtureServer('bench', discovery ? {} : { tools: ['add'] })] });

const direct = new Client({ name: 'bench', version: '1' });
await direct.connect(new StdioClientTransport({ command: process.execPath, args: [join(FIXTURES, 'stdio_upstream.mjs')], stderr: 'ignore' }));
const directMedian = await timeCalls(direct, 'add');
await direct.close();

const httpUpstream = await startHttpUpstream({ token: 'bench', stateful: true });
const directHttp = await connectHttpClient(httpUpstream.url, { Authorization: 'Bearer bench' });
const directHttpMedian = await timeCalls(directHttp, 'add');
await directHttp.close();
await httpUpstream.close();

const http = new RuntimeProcess({ mode: 'http' });
const url = await http.ready();
await http.configure(1, config);
await new Promise((resolve) => setTimeout(resolve, 1000));
const idleKiB = residentKiB(http.child.pid);
const httpClient = await connectHttpClient(url);
const httpMedian = await timeCalls(httpClient, 'bench__add');
const busyKiB = residentKiB(http.child.pid);
await httpClient.close();
await http.stop();

const stdio = new RuntimeProcess({ mode: 'stdio' });
stdio.sendControl(0, config);
const stdioClient = await connectStdioClient(stdio);
const stdioMedian = await timeCalls(stdioClient, 'bench__add');
await stdio.stop();

const ms = (value) => `${value.toFixed(3)} ms`;
console.log(`tools/call median over ${CALLS} calls (after ${WARM_UP} warm-up calls), ${discovery ? 'tools discovered from the upstream' : 'allowedTools and catalogue'}`);
console.log(`  upstream called directly over stdio:             ${ms(directMedian)}`);
console.log(`  through the gateway in stdio mode:               ${ms(stdioMedian)}  (+${ms(stdioMedian - directMedian)})`);
console.log(`  an SDK Streamable HTTP server called directly:   ${ms(directHttpMedian)}`);
console.log(`  through the gateway in HTTP mode (stdio behind): ${ms(httpMedian)}  (+${ms(httpMedian - directMedian)} over the stdio upstream, ${ms(httpMedian - directHttpMedian)} over a direct HTTP server)`);
console.log(`resident memory of the HTTP-mode program: idle ${(idleKiB / 1024).toFixed(1)} MiB, after the calls ${(busyKiB / 1024).toFixed(1)} MiB`);
