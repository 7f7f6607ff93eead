// node scripts/lib/compile_check.mjs BUILD_DIR JOBS: runs every compile command of BUILD_DIR's
// Ninja build (as the build would run it, through the compiler cache) with -fsyntax-only, JOBS at
// once. JOBS is a count, or a file that holds one, read again each time a file ends, so that the
// caller can widen a running check (a count there that is not one or more leaves it as it was).
// The compiler checks each file as the build would, every template the file uses instantiated
// and warnings as errors, but writes no object, so nothing waits for a link or a step of the build.
// A source that the build generates (not there once the folder is configured) is left to the builds
// that make it. Prints each failing file's diagnostics, then `N files compiled, N failed`; exits 1
// if one failed, 2 if the folder has no compile commands.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';

const [buildDir, jobsArgument = ''] = process.argv.slice(2);
const jobsFile = /^\d+$/.test(jobsArgument) ? null : jobsArgument;
// The job count of JOBS, or null when it holds none.
function readJobs() {
  let text = jobsArgument;
  try {
    if (jobsFile) text = readFileSync(jobsFile, 'utf8').trim();
  } catch {
    return null;
  }
  const count = Number(text);
  return /^\d+$/.test(text) && count >= 1 ? count : null;
}
let jobs = readJobs();
if (!buildDir || jobs === null) {
  console.error('usage: node scripts/lib/compile_check.mjs BUILD_DIR JOBS');
  process.exit(2);
}
const ninja = (...args) => execFileSync('ninja', ['-t', ...args], { cwd: buildDir, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 64 << 20 });
if (!existsSync(join(buildDir, 'build.ninja'))) {
  console.error(`${buildDir} is not a configured Ninja build folder (no build.ninja)`);
  process.exit(2);
}
let entries;
try {
  // CMake names each target's compile rule C_COMPILER__<target>_<config> or CXX_COMPILER__...
  const rules = ninja('rules').split('\n').filter((rule) => /^CX*_COMPILER__/.test(rule));
  if (rules.length === 0) throw new Error('it has no compile rule');
  entries = JSON.parse(ninja('compdb', ...rules));
} catch (error) {
  console.error(`cannot read the compile commands of ${buildDir}: ${error.stderr?.trim() || error.message}`);
  process.exit(2);
}
const files = entries.filter((entry) => existsSync(resolve(entry.directory, entry.file)));

// The command as Ninja would run it (shell-quoted), with -fsyntax-only after the build's own flags.
function check({ directory, command, file }) {
  return new Promise((done) => {
    const child = spawn('sh', ['-c', `${command} -fsyntax-only`], { cwd: directory, stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    child.stdout.on('data', (chunk) => (output += chunk));
    child.stderr.on('data', (chunk) => (output += chunk));
    child.on('close', (code, signal) => done({ file, ok: code === 0, output: signal ? `${output}killed by ${signal}\n` : output }));
  });
}

let next = 0;
let running = 0;
const failed = [];
await new Promise((allDone) => {
  // Starts files until JOBS run; called again as each ends.
  function startMore() {
    if (jobsFile) jobs = readJobs() ?? jobs;
    while (running < jobs && next < files.length) {
      running++;
      check(files[next++]).then((result) => {
        running--;
        if (!result.ok) {
          failed.push(result.file);
          process.stdout.write(`FAILED: ${result.file}\n${result.output}`);
        }
        startMore();
      });
    }
    if (running === 0) allDone();
  }
  startMore();
});
console.log(`${files.length} files compiled, ${failed.length} failed`);
process.exit(failed.length === 0 ? 0 : 1);
