#!/usr/bin/env bash
# Runs every suite of scripts/suites/. Each prints `N passed, N failed` as its last line; this sums
# them, fails when a suite failed or printed no count, and ends with each suite's duration and the
# total on one line, so that the slowest step shows in every log.
#
# The suites run one at a time: each runs its own tests on every CPU, and the tests' time budgets
# must hold. On four CPUs or more the release, fuzz and Clang builds start first, in the background
# at idle priority (see scripts/lib/builds.sh), to use the CPU time the suites leave free, and the
# suites that need a build come last and wait for it; on fewer, each build is made when the first
# suite that needs it starts. The package suite, which keeps about one CPU busy with apt, runs beside
# the others: from the start on four CPUs or more, else beside the fuzz suite, whose harnesses run
# for a fixed time whatever else runs.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/builds.sh
logs=build/suite-logs
mkdir -p "$logs"

suites=(cpp demo page sidecar testbed package fuzz compile)
for suite in scripts/suites/*.sh; do
  [[ " ${suites[*]} " == *" $(basename "$suite" .sh) "* ]] || { echo "$suite is not in run-suites.sh's list" >&2; exit 1; }
done
beside=package
beside_starts_with=fuzz
if [ "$(nproc)" -ge 4 ]; then
  beside_starts_with=cpp
  start_background_builds release fuzz clang
  trap stop_background_builds EXIT
fi

# run_suite NAME [show]: its output in $logs/NAME.log (and on the screen with `show`), its exit code
# and duration in $logs/NAME.result.
run_suite() {
  local name=$1 show=${2:-} started=$SECONDS code
  if [ -n "$show" ]; then
    bash "scripts/suites/$name.sh" 2>&1 | tee "$logs/$name.log"
    code=${PIPESTATUS[0]}
  else
    bash "scripts/suites/$name.sh" >"$logs/$name.log" 2>&1
    code=$?
  fi
  echo "$code $((SECONDS - started))" >"$logs/$name.result"
}
took() { echo "=== suite $1 took $(cut -d' ' -f2 "$logs/$1.result") s"; }

rm -f "$logs"/*.result
for name in "${suites[@]}"; do
  [ "$name" != "$beside" ] || continue
  if [ "$name" = "$beside_starts_with" ]; then
    echo "=== suite $beside runs beside the others"
    NUVARI_SUITE_BESIDE=1 run_suite "$beside" &
    beside_pid=$!
  fi
  echo "=== suite $name"
  run_suite "$name" show
  took "$name"
done
wait "$beside_pid"
echo "=== suite $beside"
cat "$logs/$beside.log"
took "$beside"

total_passed=0
total_failed=0
status=0
durations=()
for name in "${suites[@]}"; do
  read -r code took <"$logs/$name.result"
  durations+=("$(printf '%-10s %5d s' "$name" "$took")")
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
