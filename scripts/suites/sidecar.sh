#!/usr/bin/env bash
# The MCP runtime program's tests (node's test runner), run against the bundle that the dev
# build places beside the agent; the bundle is rebuilt here when it is missing or older than
# its sources. The program runs on the machine's Node.js, then on each older release it supports
# (scripts/lib/node_binaries.sh), where the stdio proxy's black-box test runs it too.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. scripts/lib/node_binaries.sh
bundle=$root/build/dev/bin/sidecar/index.mjs
proxy_tests=$root/build/dev/bin/mcp_runtime_blackbox_tests

if [ ! -f "$bundle" ] || [ -n "$(find sidecar/src sidecar/build.mjs sidecar/package-lock.json -newer "$bundle" 2>/dev/null | head -n 1)" ]; then
  if ! node sidecar/build.mjs --test-hooks --outfile "$bundle"; then
    echo "the MCP runtime bundle could not be built" >&2
    echo "0 passed, 1 failed"
    exit 1
  fi
fi

total_passed=0
total_failed=0
tap=$(mktemp)
trap 'rm -f "$tap"' EXIT

# run_suite LABEL [NODE]: the tests with the program on NODE (else the machine's).
run_suite() {
  local label=$1 runtime_node=${2:-}
  echo "--- the MCP runtime on $label"
  (cd sidecar && SIDECAR_BUNDLE=$bundle SIDECAR_NODE=${runtime_node:-$(command -v node)} \
    node --test --test-concurrency="$(nproc)" --test-timeout=120000 \
      --test-reporter=spec --test-reporter-destination=stdout \
      --test-reporter=tap --test-reporter-destination="$tap" \
      test/*.test.mjs)
  local code=$? passed failed cancelled
  passed=$(grep -E '^# pass [0-9]+' "$tap" | tail -n 1 | awk '{print $3}')
  failed=$(grep -E '^# fail [0-9]+' "$tap" | tail -n 1 | awk '{print $3}')
  # A test cut off by its time limit (a whole file's, say) is counted as cancelled, not failed.
  cancelled=$(grep -E '^# cancelled [0-9]+' "$tap" | tail -n 1 | awk '{print $3}')
  passed=${passed:-0}
  failed=$((${failed:-0} + ${cancelled:-0}))
  [ "$code" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
  total_passed=$((total_passed + passed))
  total_failed=$((total_failed + failed))
}

# run_proxy_test VERSION NODE: the stdio proxy of the dev build with the real program on NODE.
run_proxy_test() {
  local version=$1 runtime_node=$2
  echo "--- the stdio proxy with the MCP runtime on Node.js $version"
  if [ ! -x "$proxy_tests" ]; then
    echo "$proxy_tests is missing: build the dev preset first" >&2
    total_failed=$((total_failed + 1))
    return
  fi
  if NUVARI_TEST_RUNTIME_NODE=$runtime_node "$proxy_tests" --gtest_filter='McpProxyTest.AnMcpClientListsAndCallsToolsThroughTheRealRuntime' --gtest_brief=1; then
    total_passed=$((total_passed + 1))
  else
    total_failed=$((total_failed + 1))
  fi
}

run_suite "Node.js $(node --version)"
for version in "${NUVARI_TESTED_NODE_VERSIONS[@]}"; do
  if ! runtime_node=$(node_binary "$version"); then
    total_failed=$((total_failed + 1))
    continue
  fi
  run_suite "Node.js $version" "$runtime_node"
  run_proxy_test "$version" "$runtime_node"
done
echo "$total_passed passed, $total_failed failed"
[ "$total_failed" -eq 0 ]
