# What every suite reports, as run-suites.sh reads it: a line `skipped: NAME — REASON` for each test
# that did not run (scripts/lib/test_counts.mjs writes them from each runner's report), and as the
# suite's last line `N passed, N failed, N skipped`. A suite adds up its runs' counts here.
counted_passed=0
counted_failed=0
counted_skipped=0
counts_pattern='^([0-9]+) passed, ([0-9]+) failed, ([0-9]+) skipped$'
skip_pattern='^skipped: (.*) — (.*)$'

# add_counts LINE: adds a `N passed, N failed, N skipped` line to the totals; any other line counts
# one failure.
add_counts() {
  if [[ "$1" =~ $counts_pattern ]]; then
    counted_passed=$((counted_passed + BASH_REMATCH[1]))
    counted_failed=$((counted_failed + BASH_REMATCH[2]))
    counted_skipped=$((counted_skipped + BASH_REMATCH[3]))
  else
    counted_failed=$((counted_failed + 1))
    return 1
  fi
}

# count_run COMMAND...: runs COMMAND, showing its output, and adds its last line to the totals.
count_run() {
  local out
  out=$(mktemp)
  "$@" | tee "$out"
  add_counts "$(tail -n 1 "$out")"
  rm -f "$out"
}

# print_counts: the suite's last line; fails when a test failed.
print_counts() {
  echo "$counted_passed passed, $counted_failed failed, $counted_skipped skipped"
  [ "$counted_failed" -eq 0 ]
}

# suite_failed MESSAGE: ends a suite that could not run its tests, with one failure more.
suite_failed() {
  echo "$1" >&2
  counted_failed=$((counted_failed + 1))
  print_counts
  exit 1
}
