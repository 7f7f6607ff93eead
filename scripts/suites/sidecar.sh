#!/usr/bin/env bash
# The MCP runtime program's tests (node's test runner), run against the bundle that the dev
# build places beside the agent; the bundle is rebuilt here when it is missing or older than
# its sources.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
bundle=$root/build/dev/bin/sidecar/index.mjs

if [ ! -f "$bundle" ] || [ -n "$(find sidecar/src sidecar/build.mjs sidecar/package-lock.json -newer "$bundle" 2>/dev/null | head -n 1)" ]; then
  if ! node sidecar/build.mjs --test-hooks --outfile "$bundle"; then
    echo "the MCP runtime bundle could not be built" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
fi

tap=$(mktemp)
trap 'rm -f "$tap"' EXIT
cd sidecar
SIDECAR_BUNDLE=$bundle node --test --test-concurrency="$(nproc)" --test-timeout=120000 \
  --test-reporter=spec --test-reporter-destination=stdout \
  --test-reporter=tap --test-reporter-destination="$tap" \
  test/*.test.mjs
code=$?
passed=$(grep -E '^# pass [0-9]+' "$tap" | tail -n 1 | awk '{print $3}')
failed=$(grep -E '^# fail [0-9]+' "$tap" | tail -n 1 | awk '{print $3}')
passed=${passed:-0}
failed=${failed:-0}
[ "$code" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
