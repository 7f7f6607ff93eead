// Benchmark: throughput of the PII detector (detection and masking) on e-mail-dense text and on
// plain text, at 200 KB and 2 MB; the time ratio between the two sizes shows whether the work
// grows linearly (ratio about 10) with the text.
//   node bench/pii_throughput.mjs
import { detectPii, maskPii } from '../src/pii.mjs';

const SIZES = [200 * 1024, 2 * 1024 * 1024];
const RUNS = 5;

function repeatTo(unit, size) {
  return unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
}

const SAMPLES = {
  'e-mail-dense': (size) => repeatTo('contact ada.lovelace@example.com, ', size),
  plain: (size) => repeatTo('The quick brown fox jumps over the lazy dog; version 1.2.3 of 2024-01-15. ', size),
};

// Median over a few runs of detecting and masking the text once.
function medianSeconds(text) {
  const times = [];
  let findings = 0;
  for (let run = 0; run < RUNS; run += 1) {
    const started = process.hrtime.bigint();
    const found = detectPii(text);
    maskPii(text, found);
    times.push(Number(process.hrtime.bigint() - started) / 1e9);
    findings = found.length;
  }
  times.sort((a, b) => a - b);
  return { seconds: times[RUNS >> 1], findings };
}

// Warm the regular expressions and the JIT first, so that the small size is not measured cold.
for (const make of Object.values(SAMPLES)) for (let run = 0; run < RUNS; run += 1) detectPii(make(SIZES[1]));

for (const [kind, make] of Object.entries(SAMPLES)) {
  const results = SIZES.map((size) => ({ size, ...medianSeconds(make(size)) }));
  for (const { size, seconds, findings } of results) {
    console.log(`${kind.padEnd(13)} ${(size / 1024).toFixed(0).padStart(5)} KiB: ${(seconds * 1000).toFixed(1).padStart(8)} ms, ${(size / 1024 / 1024 / seconds).toFixed(1).padStart(6)} MB/s, ${findings} findings`);
  }
  console.log(`${kind.padEnd(13)} time ratio 2 MiB / 200 KiB: ${(results[1].seconds / results[0].seconds).toFixed(1)} (10 would be linear)`);
}
