# run_node_tests ARG...: runs `node --test ARG...`, showing its spec report, and prints what a suite
# reports (scripts/lib/counts.sh) from the runner's own totals: each skipped test with its reason,
# then `N passed, N failed, N skipped`. A run that ends badly without a failed test, or prints no
# totals, counts one failure more.
node_test_counts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/test_counts.mjs
run_node_tests() {
  local tap code
  tap=$(mktemp)
  node --test --test-reporter=spec --test-reporter-destination=stdout \
    --test-reporter=tap --test-reporter-destination="$tap" "$@" 2>&1
  code=$?
  node "$node_test_counts" tap "$tap" "$code"
  code=$?
  rm -f "$tap"
  return "$code"
}
