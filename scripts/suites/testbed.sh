#!/usr/bin/env bash
# The test organisation's own tests (node's test runner).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
. scripts/lib/node_tests.sh
cd testbed
run_node_tests --test-timeout=120000 test/*.test.mjs
