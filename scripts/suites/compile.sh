#!/usr/bin/env bash
# The builds that prove what the dev build cannot: the release build (what `make run-agent` starts
# and a packager builds, here with warnings as errors) and the Clang check (a second compiler accepts
# every file, tests included, with warnings as errors). One count each.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/builds.sh
passed=0
failed=0
for preset in release clang; do
  if await_build "$preset"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
