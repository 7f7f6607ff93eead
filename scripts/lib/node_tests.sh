# run_node_tests ARG...: runs `node --test --test-reporter=spec ARG...`, showing its report, and
# prints the suite's last line `N passed, N failed` from the runner's own totals. A run that ends
# badly without a failed test, or prints no totals, counts one failure more.
run_node_tests() {
  local out code passed failed
  out=$(mktemp)
  node --test --test-reporter=spec "$@" 2>&1 | tee "$out"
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
  [ "$failed" -eq 0 ]
}
