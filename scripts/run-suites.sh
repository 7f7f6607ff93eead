#!/usr/bin/env bash
# Runs every scripts/suites/*.sh. Each prints `N passed, N failed` as its last line; this sums
# them, fails when a suite failed or printed no count, and ends with each suite's duration and the
# total on one line, so that the slowest step shows in every log.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=build/suite-logs
mkdir -p "$logs"
total_passed=0
total_failed=0
status=0
durations=()
for suite in scripts/suites/*.sh; do
  [ -e "$suite" ] || continue
  name=$(basename "$suite" .sh)
  echo "=== suite $name"
  started=$SECONDS
  bash "$suite" 2>&1 | tee "$logs/$name.log"
  code=${PIPESTATUS[0]}
  took=$((SECONDS - started))
  durations+=("$(printf '%-10s %5d s' "$name" "$took")")
  echo "=== suite $name took $took s"
  last=$(grep -v '^[[:space:]]*$' "$logs/$name.log" | tail -n 1)
  if [[ "$last" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed ]]; then
    total_passed=$((total_passed + BASH_REMATCH[1]))
    total_failed=$((total_failed + BASH_REMATCH[2]))
    [ "${BASH_REMATCH[2]}" -eq 0 ] || status=1
  else
    echo "suite $name printed no count" >&2
    total_failed=$((total_failed + 1))
    status=1
  fi
  if [ "$code" -ne 0 ]; then
    echo "suite $name exited with $code" >&2
    status=1
  fi
done
echo "=== durations"
printf '%s\n' "${durations[@]}"
echo "$total_passed passed, $total_failed failed"
exit $status
