#!/usr/bin/env bash
# Runs every suite of scripts/suites/. Each prints `N passed, N failed` as its last line; this sums
# them, fails when a suite failed or printed no count, and ends with each suite's duration and the
# total on one line, so that the slowest step shows in every log.
#
# The release, fuzz and Clang builds start first, in the background at idle priority (see
# scripts/lib/builds.sh): they use the CPU time the suites leave free, and the suites that need one
# come last and wait for it. Each suite runs its own tests in parallel on every CPU, and the tests'
# time budgets must hold, so suites run one at a time, or one per four CPUs side by side; then each
# suite's output is shown whole when it ends.
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/builds.sh
logs=build/suite-logs
mkdir -p "$logs"

suites=(cpp demo page sidecar testbed package fuzz compile)
for suite in scripts/suites/*.sh; do
  [[ " ${suites[*]} " == *" $(basename "$suite" .sh) "* ]] || { echo "$suite is not in run-suites.sh's list" >&2; exit 1; }
done
at_once=$(($(nproc) / 4))
[ "$at_once" -ge 1 ] || at_once=1

start_background_builds release fuzz clang
trap stop_background_builds EXIT

# run_suite NAME: its output in $logs/NAME.log (also on the screen when it runs alone), its exit
# code and duration in $logs/NAME.result.
run_suite() {
  local name=$1 started=$SECONDS code
  if [ "$at_once" -eq 1 ]; then
    echo "=== suite $name"
    bash "scripts/suites/$name.sh" 2>&1 | tee "$logs/$name.log"
    code=${PIPESTATUS[0]}
  else
    bash "scripts/suites/$name.sh" >"$logs/$name.log" 2>&1
    code=$?
  fi
  echo "$code $((SECONDS - started))" >"$logs/$name.result"
}

declare -A suite_of
running=()
# await_one_suite: waits for a running suite to end, and shows it when suites run side by side.
await_one_suite() {
  local ended pid still=()
  wait -n -p ended "${running[@]}"
  for pid in "${running[@]}"; do [ "$pid" = "$ended" ] || still+=("$pid"); done
  running=("${still[@]}")
  local name=${suite_of[$ended]}
  if [ "$at_once" -gt 1 ]; then
    echo "=== suite $name"
    cat "$logs/$name.log"
  fi
  echo "=== suite $name took $(cut -d' ' -f2 "$logs/$name.result") s"
}

for name in "${suites[@]}"; do
  rm -f "$logs/$name.result"
  while [ "${#running[@]}" -ge "$at_once" ]; do await_one_suite; done
  [ "$at_once" -eq 1 ] || echo "=== suite $name started"
  run_suite "$name" &
  suite_of[$!]=$name
  running+=("$!")
done
while [ "${#running[@]}" -gt 0 ]; do await_one_suite; done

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
