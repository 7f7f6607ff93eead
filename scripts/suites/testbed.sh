#!/usr/bin/env bash
# The test organisation's own tests (node's test runner).
set -uo pipefail
cd "$(dirname "$0")/../../testbed"
out=$(mktemp)
node --test --test-timeout=120000 --test-reporter=spec test/*.test.mjs 2>&1 | tee "$out"
code=${PIPESTATUS[0]}
passed=$(sed -nE 's/^ℹ pass ([0-9]+)$/\1/p' "$out" | tail -n 1)
failed=$(sed -nE 's/^ℹ fail ([0-9]+)$/\1/p' "$out" | tail -n 1)
rm -f "$out"
if [ -z "$passed" ] || [ -z "$failed" ]; then
  passed=${passed:-0}
  failed=$((${failed:-0} + 1))
fi
[ "$code" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "$passed passed, $failed failed"
