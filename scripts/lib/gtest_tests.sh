# run_gtest_tests EXECUTABLE ARG...: runs a GoogleTest executable, showing its output, and prints
# what a suite reports (scripts/lib/counts.sh) from the cases it ran: each skipped case with its
# reason, then `N passed, N failed, N skipped`. GoogleTest exits 0 when its filter matches no case;
# here a run of no case counts one failure, as does an exit code that no failed case explains.
gtest_test_counts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/test_counts.mjs
run_gtest_tests() {
  local out code
  out=$(mktemp)
  "$@" 2>&1 | tee "$out"
  code=${PIPESTATUS[0]}
  node "$gtest_test_counts" gtest "$out" "$code"
  code=$?
  rm -f "$out"
  return "$code"
}
