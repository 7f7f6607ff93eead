#!/usr/bin/env bash
# The libFuzzer harnesses of the parsers that meet outside text (URL parser, connect links, strict
# JSON reader, ID-token validator, format-keeping TOML editor, JSONC splice, catalogue pages): built
# with the fuzz preset (clang, address and undefined-behaviour sanitizers), each run for a fixed time
# from its seed corpus. A crash, a sanitizer report or a hang fails that harness; its input is kept under
# build/fuzz/artifacts/.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/builds.sh
. scripts/lib/counts.sh
seconds=${NUVARI_FUZZ_SECONDS:-30}
# One harness per fuzz/fuzz_*.cpp, each with its seeds in fuzz/corpus/<harness>/.
harnesses=()
for source in fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$source" .cpp)"); done
logs=build/suite-logs
artifacts=build/fuzz/artifacts
mkdir -p "$logs" "$artifacts"

if ! await_build fuzz; then
  counted_failed=${#harnesses[@]}
  print_counts
  exit 1
fi

# One harness per CPU this process may use, each for its full time; the results in a fixed order.
run_harness() {
  local harness=$1 corpus
  corpus=$(mktemp -d)
  cp -r "fuzz/corpus/$harness/." "$corpus/"
  build/fuzz/bin/"$harness" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$harness-" "$corpus" >"$logs/$harness.log" 2>&1
  echo $? >"$logs/$harness.status"
  rm -rf "$corpus"
}
jobs_at_once=$(nproc)
rm -f "$logs"/fuzz_*.status
for harness in "${harnesses[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n; done
  run_harness "$harness" &
done
wait

for harness in "${harnesses[@]}"; do
  if [ "$(cat "$logs/$harness.status" 2>/dev/null)" = 0 ]; then
    echo "$harness: $(grep -E '^stat::number_of_executed_units' "$logs/$harness.log" | awk '{print $2}') runs, no finding"
    counted_passed=$((counted_passed + 1))
  else
    echo "$harness found a fault:" >&2
    tail -n 40 "$logs/$harness.log" >&2
    counted_failed=$((counted_failed + 1))
  fi
done
print_counts
