#!/usr/bin/env bash
# `make run`'s demo, run headless to its end against the dev build (tests/demo/).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
. scripts/lib/node_tests.sh
run_node_tests --test-timeout=600000 tests/demo/*.test.mjs
