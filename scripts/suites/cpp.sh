#!/usr/bin/env bash
# The C++ unit and integration tests: ctest on the dev build, counted from its JUnit report, where
# a GoogleTest case that skipped itself is told apart from one that passed.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
report=$(mktemp)
trap 'rm -f "$report"' EXIT
# As many tests at a time as this process may use CPUs (nproc follows the affinity mask).
ctest --preset dev -j "$(nproc)" --output-junit "$report" 2>&1
node scripts/lib/test_counts.mjs ctest "$report" "$?"
