#!/usr/bin/env bash
# The C++ unit and integration tests (ctest on the dev build), and compile checks.
set -uo pipefail
cd "$(dirname "$0")/../.."
# The release build (what `make run` starts, the Release type a packager builds, here with
# warnings as errors) must build. The Clang build proves that a second compiler accepts every file
# with warnings as errors: it compiles them all and links nothing, since the dev build links and
# runs the same code with the same linker.
builds_ok=0
build_preset() {
  local preset=$1 started=$SECONDS objects
  if ! cmake --preset "$preset" >/dev/null; then
    echo "the $preset build failed" >&2
    builds_ok=1
    return
  fi
  if [ "$preset" = clang ]; then
    objects=$(ninja -C "build/$preset" -t targets all | sed -n 's/^\(.*\.o\): CX*_COMPILER__.*/\1/p')
    ninja -C "build/$preset" $objects >/dev/null || { echo "the $preset build failed" >&2; builds_ok=1; }
  else
    cmake --build --preset "$preset" >/dev/null || { echo "the $preset build failed" >&2; builds_ok=1; }
  fi
  echo "the $preset build took $((SECONDS - started)) s"
}
build_preset release
build_preset clang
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
[ "$builds_ok" -eq 0 ] || failed=$((failed + 1))
[ "$code" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
echo "$passed passed, $failed failed"
