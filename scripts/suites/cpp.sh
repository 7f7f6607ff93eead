#!/usr/bin/env bash
# The C++ unit and integration tests: ctest on the dev build.
set -uo pipefail
cd "$(dirname "$0")/../.."
out=$(mktemp)
# As many tests at a time as this process may use CPUs (nproc follows the affinity mask).
ctest --preset dev -j "$(nproc)" 2>&1 | tee "$out"
code=${PIPESTATUS[0]}
summary=$(grep -E '[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$out" | tail -n 1)
rm -f "$out"
if [[ "$summary" =~ ([0-9]+)\ tests?\ failed\ out\ of\ ([0-9]+) ]]; then
  failed=${BASH_REMATCH[1]}
  passed=$((BASH_REMATCH[2] - failed))
else
  passed=0
  failed=1
fi
[ "$code" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "$passed passed, $failed failed"
