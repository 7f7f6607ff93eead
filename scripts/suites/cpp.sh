#!/usr/bin/env bash
# The C++ unit and integration tests: ctest on the dev build, counted from its JUnit report, where
# a GoogleTest case that skipped itself is told apart from one that passed.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
. scripts/lib/ctest_jobs.sh
report=$(mktemp)
trap 'rm -f "$report"' EXIT
ctest --preset dev -j "$(ctest_jobs)" --output-junit "$report" 2>&1
node scripts/lib/test_counts.mjs ctest "$report" "$?"
