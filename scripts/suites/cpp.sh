#!/usr/bin/env bash
# The C++ unit and integration tests (ctest on the dev build), and a compile check with clang.
set -uo pipefail
cd "$(dirname "$0")/../.."
clang_ok=0
if ! { cmake --preset clang >/dev/null && cmake --build --preset clang >/dev/null; }; then
  echo "the clang build failed" >&2
  clang_ok=1
fi
out=$(mktemp)
ctest --preset dev 2>&1 | tee "$out"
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
[ "$clang_ok" -eq 0 ] || failed=$((failed + 1))
[ "$code" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "$passed passed, $failed failed"
