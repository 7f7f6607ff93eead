#!/usr/bin/env bash
# The tray panel page: type check (sources and tests) and production build, then one vitest run
# of the unit tests (jsdom) and the browser tests (Debian's Chromium driving the build served on
# loopback).
# Screenshots land in build/artifacts/page/.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
. scripts/lib/counts.sh
mkdir -p build
report="$PWD/build/page-vitest.json"
rm -f "$report"

(cd page && npm run --silent typecheck && npm run --silent build) || suite_failed "page type check or build failed"

(cd page && npx vitest run --reporter=default --reporter=json --outputFile.json="$report")
node scripts/lib/test_counts.mjs vitest "$report" "$?"
