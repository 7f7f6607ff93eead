#!/usr/bin/env bash
# The builds that prove what the dev build cannot: the release build (what `make run-agent` starts
# and a packager builds, here with warnings as errors) and the Clang check (a second compiler accepts
# every file, tests included, with warnings as errors), one count each; and the tests of the build's
# scripts (tests/scripts/: the Clang check's runner, the dependency and Node.js steps, the counts).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
. scripts/lib/builds.sh
. scripts/lib/counts.sh
. scripts/lib/node_tests.sh
runner_tests=$(mktemp)
trap 'rm -f "$runner_tests"' EXIT
# The scripts' tests run while the builds end; their report follows the builds'. Every file at once,
# whatever the CPUs: most of their time is spent waiting (a stopped make's minute, apt's locks), and
# node would run them one at a time on 2 CPUs. Each file has half an hour (--test-timeout, which
# node gives each file's run as a whole, and each test that sets no limit of its own): one that hangs
# fails, and the suite ends.
script_tests=(tests/scripts/*.test.mjs)
run_node_tests --test-concurrency="${#script_tests[@]}" --test-timeout=1800000 "${script_tests[@]}" >"$runner_tests" 2>&1 &
runner=$!
for preset in release clang; do
  if await_build "$preset"; then counted_passed=$((counted_passed + 1)); else counted_failed=$((counted_failed + 1)); fi
done
wait "$runner"
cat "$runner_tests"
add_counts "$(tail -n 1 "$runner_tests")"
print_counts
