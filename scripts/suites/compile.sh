#!/usr/bin/env bash
# The builds that prove what the dev build cannot: the release build (what `make run-agent` starts
# and a packager builds, here with warnings as errors) and the Clang check (a second compiler accepts
# every file, tests included, with warnings as errors), one count each; and the tests of the Clang
# check's runner.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/builds.sh
. scripts/lib/node_tests.sh
runner_tests=$(mktemp)
trap 'rm -f "$runner_tests"' EXIT
run_node_tests tests/scripts/*.test.mjs | tee "$runner_tests"
read -r passed _ failed _ < <(tail -n 1 "$runner_tests")
for preset in release clang; do
  if await_build "$preset"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
