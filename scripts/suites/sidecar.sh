#!/usr/bin/env bash
# The MCP runtime program's tests (node's test runner), run against the bundle that the dev
# build places beside the agent; the bundle is rebuilt here when it is missing or older than
# its sources. The program runs on the machine's Node.js (the one the dev build's runtime runs on,
# not the tools' release), then on each older release it supports (scripts/lib/node_binaries.sh),
# where the stdio proxy's black-box test runs it too. The tests themselves run on the tools' Node.js.
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
. scripts/lib/counts.sh
. scripts/lib/gtest_tests.sh
. scripts/lib/node_binaries.sh
use_tools_node
. scripts/lib/node_tests.sh
bundle=$root/build/dev/bin/sidecar/index.mjs
proxy_tests=$root/build/dev/bin/mcp_runtime_blackbox_tests

if [ ! -f "$bundle" ] || [ -n "$(find sidecar/src sidecar/build.mjs sidecar/package-lock.json -newer "$bundle" 2>/dev/null | head -n 1)" ]; then
  node sidecar/build.mjs --test-hooks --outfile "$bundle" || suite_failed "the MCP runtime bundle could not be built"
fi

# run_suite LABEL [NODE]: the tests with the program on NODE (else the machine's).
run_suite() {
  local label=$1 runtime_node=${2:-}
  echo "--- the MCP runtime on $label"
  (cd sidecar && SIDECAR_BUNDLE=$bundle SIDECAR_NODE=${runtime_node:-$(machine_node)} \
    run_node_tests --test-concurrency="$(nproc)" --test-timeout=120000 test/*.test.mjs)
}

# run_proxy_test VERSION NODE: the stdio proxy of the dev build with the real program on NODE.
run_proxy_test() {
  local version=$1 runtime_node=$2
  echo "--- the stdio proxy with the MCP runtime on Node.js $version"
  [ -x "$proxy_tests" ] || echo "$proxy_tests is missing: build the dev preset first" >&2
  NUVARI_TEST_RUNTIME_NODE=$runtime_node run_gtest_tests "$proxy_tests" \
    --gtest_filter='McpProxyTest.AnMcpClientListsAndCallsToolsThroughTheRealRuntime'
}

count_run run_suite "the machine's Node.js $(machine_node_version)"
for version in "${NUVARI_TESTED_NODE_VERSIONS[@]}"; do
  if ! runtime_node=$(node_binary "$version"); then
    counted_failed=$((counted_failed + 1))
    continue
  fi
  count_run run_suite "Node.js $version" "$runtime_node"
  count_run run_proxy_test "$version" "$runtime_node"
done
print_counts
