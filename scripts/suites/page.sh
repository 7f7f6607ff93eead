#!/usr/bin/env bash
# The tray panel page: type check (sources and tests) and production build, then one vitest run
# of the unit tests (jsdom) and the browser tests (Debian's Chromium driving the build served on
# loopback).
# Screenshots land in build/artifacts/page/. Last line: `N passed, N failed`.
set -uo pipefail
cd "$(dirname "$0")/../.."
mkdir -p build
report="$PWD/build/page-vitest.json"
rm -f "$report"
cd page

if ! npm run --silent typecheck || ! npm run --silent build; then
  echo "page type check or build failed" >&2
  echo "0 passed, 1 failed"
  exit 1
fi

npx vitest run --reporter=default --reporter=json --outputFile.json="$report"
code=$?

# A run that crashed or left errors outside the tests counts as one more failure.
node -e '
  const fs = require("node:fs");
  const [file, code] = [process.argv[1], Number(process.argv[2])];
  let passed = 0, failed = 0;
  if (fs.existsSync(file)) {
    const report = JSON.parse(fs.readFileSync(file, "utf8"));
    passed = report.numPassedTests;
    failed = report.numFailedTests;
  }
  if (code !== 0 && failed === 0) failed = 1;
  console.log(`${passed} passed, ${failed} failed`);
  process.exit(failed === 0 ? 0 : 1);
' "$report" "$code"
