// node scripts/lib/test_counts.mjs FORMAT REPORT EXIT_CODE: reads a test runner's report and prints
// what a suite reports (scripts/lib/counts.sh): one line `skipped: NAME — REASON` for each test that
// did not run, then `N passed, N failed, N skipped`. FORMAT names the runner and its report:
//   tap     node's test runner, with its TAP reporter's output in REPORT
//   ctest   ctest's JUnit file (--output-junit), of GoogleTest cases registered one by one
//   gtest   a GoogleTest executable's output (without --gtest_brief)
//   vitest  vitest's JSON reporter's file
// EXIT_CODE is the runner's: a run that ended badly without a failed test, or left no report or
// no totals, counts one failure more, and so does a run that ran no test at all (a filter that
// matched nothing). A todo test counts as skipped. Exits 1 when a test failed.
import { existsSync, readFileSync } from 'node:fs';

const [format, report, exitCode] = process.argv.slice(2);
const readers = { tap: countTap, ctest: countCtest, gtest: countGtest, vitest: countVitest };
if (!readers[format] || !report || !/^\d+$/.test(exitCode ?? '')) {
  console.error('usage: node scripts/lib/test_counts.mjs tap|ctest|gtest|vitest REPORT EXIT_CODE');
  process.exit(2);
}

const counts = readReport();
if (!counts) console.error(`${report}: no test report`);
const { passed = 0, skips = [] } = counts ?? {};
let failed = counts?.failed ?? 1;
if (counts && passed + failed + skips.length === 0) {
  console.error('no test ran: a filter that matches none, or no test file?');
  failed = 1;
}
if (Number(exitCode) !== 0 && failed === 0) failed = 1;
for (const { name, reason } of skips) console.log(`skipped: ${name} — ${reason || 'no reason given'}`);
console.log(`${passed} passed, ${failed} failed, ${skips.length} skipped`);
process.exit(failed === 0 ? 0 : 1);

// The report's counts, or null when there is none or it is cut short.
function readReport() {
  try {
    return existsSync(report) ? readers[format](readFileSync(report, 'utf8')) : null;
  } catch {
    return null;
  }
}

// node --test's TAP: the totals of its last lines, and a `# SKIP reason` or `# TODO reason` after
// the name of each test that did not count, at any depth. A test cut off by its time limit is
// counted as cancelled, which is a failure here. What a test prints comes as `# ` lines before the
// totals and may look like one of them: each total is the last line of its name.
function countTap(text) {
  const total = (name) => [...text.matchAll(new RegExp(`^# ${name} (\\d+)$`, 'gm'))].at(-1)?.[1];
  const [pass, fail, cancelled] = ['pass', 'fail', 'cancelled'].map(total);
  if (pass === undefined || fail === undefined) return null;
  const skips = [];
  for (const [, name, directive, reason] of text.matchAll(/^ *(?:not )?ok \d+ - (.*?) # (SKIP|TODO)(?: (.*))?$/gm)) {
    skips.push({ name: name.replaceAll('\\#', '#'), reason: directive === 'TODO' ? `todo${reason ? `: ${reason}` : ''}` : reason });
  }
  return { passed: Number(pass), failed: Number(fail) + Number(cancelled ?? 0), skips };
}

// ctest's JUnit file: a case is skipped when its output matched the GoogleTest skip expression
// that gtest_discover_tests registers (the reason is the message GoogleTest printed below
// `file:line: Skipped`) or when it is disabled; one that ctest could not start is a failure.
function countCtest(text) {
  if (!/<testsuite\b/.test(text)) return null;
  let passed = 0;
  let failed = 0;
  const skips = [];
  for (const [, attributes, body] of text.matchAll(/<testcase\b([^>]*)>([\s\S]*?)<\/testcase>/g)) {
    const name = xmlText(attributes.match(/\bname="([^"]*)"/)?.[1] ?? '');
    const status = attributes.match(/\bstatus="([^"]*)"/)?.[1];
    const skipped = xmlText(body.match(/<skipped message="([^"]*)"/)?.[1] ?? '');
    const output = xmlText(body.match(/<system-out>([\s\S]*)<\/system-out>/)?.[1] ?? '');
    if (status === 'run') passed += 1;
    else if (skipped === 'SKIP_REGULAR_EXPRESSION_MATCHED') skips.push({ name, reason: gtestSkipReason(output) });
    else if (skipped === 'Disabled') skips.push({ name, reason: 'disabled' });
    else failed += 1;
  }
  return { passed, failed, skips };
}

// The message of a GoogleTest skip in a case's output: the lines after `file:line: Skipped` up to a
// blank line.
function gtestSkipReason(output) {
  const lines = output.split('\n');
  const start = lines.findIndex((line) => /:\d+: Skipped$/.test(line));
  if (start < 0) return '';
  const end = lines.findIndex((line, index) => index > start && (line === '' || line.startsWith('[  SKIPPED ]')));
  return lines.slice(start + 1, end < 0 ? undefined : end).join(' ').trim();
}

function xmlText(text) {
  const named = { lt: '<', gt: '>', amp: '&', quot: '"', apos: "'" };
  return text.replace(/&(?:#(\d+)|#x([0-9a-fA-F]+)|(\w+));/g, (entity, decimal, hex, name) =>
    decimal ? String.fromCodePoint(Number(decimal)) : hex ? String.fromCodePoint(parseInt(hex, 16)) : (named[name] ?? entity));
}

// A GoogleTest executable's output: each case it ran, from `[ RUN      ] NAME` to the line that
// ends it, passed, failed or skipped by the test.
function countGtest(text) {
  let passed = 0;
  let failed = 0;
  const skips = [];
  let started = 0;
  const lines = text.split('\n');
  lines.forEach((line, index) => {
    if (line.startsWith('[ RUN      ] ')) started = index;
    const [, result, name] = line.match(/^\[ +(OK|FAILED|SKIPPED) +\] (.+?)(?:, where .*)? \(\d+ ms\)$/) ?? [];
    if (result === 'OK') passed += 1;
    else if (result === 'FAILED') failed += 1;
    else if (result === 'SKIPPED') skips.push({ name, reason: gtestSkipReason(lines.slice(started, index + 1).join('\n')) });
  });
  return { passed, failed, skips };
}

// vitest's JSON: its totals, and the names of the tests it skipped (vitest gives no reason).
function countVitest(text) {
  const result = JSON.parse(text);
  const skips = [];
  for (const file of result.testResults ?? []) {
    for (const test of file.assertionResults ?? []) {
      if (['skipped', 'pending', 'todo', 'disabled'].includes(test.status)) {
        skips.push({ name: test.fullName, reason: test.status === 'todo' ? 'todo' : '' });
      }
    }
  }
  return { passed: result.numPassedTests, failed: result.numFailedTests, skips };
}
