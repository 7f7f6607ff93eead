#!/usr/bin/env bash
# Runs every suite of scripts/suites/. Each names every test it skipped and prints
# `N passed, N failed, N skipped` as its last line (scripts/lib/counts.sh); this sums them, fails
# when a suite failed or printed no count, lists the skipped tests with their reasons, and ends with
# where the time went, then the total on one line, so that the slowest step shows in every log: each
# build's and each suite's wall time and CPU time (scripts/lib/times.sh), the dev build's that `make
# test` made first among them. A build that a suite made is counted in the suite's time as well; the
# run's own line counts each process once.
#
# In CI (CI=true, which .ci/run sets), where every test must run, a skipped test is a failure unless
# its reason is one of ci_allowed_skip_reasons below, for a facility the machine did not give the
# run, or, in a run that is not root's, says that it needs root: such a run cannot have them, and
# says how many it went without. Every run says, first and last, which of the facilities behind the
# allowed skips the machine gave it (scripts/lib/facilities.sh).
#
# The suites run one at a time: each runs its own tests on every CPU, and the tests' time budgets
# must hold. On four CPUs or more the release, fuzz and Clang builds start first, in the background
# at idle priority (see scripts/lib/builds.sh), to use the CPU time the suites leave free, and the
# suites that need a build come last and wait for it; on fewer, each build is made when the first
# suite that needs it starts. The package suite, which keeps about one CPU busy with apt, runs beside
# the others: from the start on four CPUs or more, else beside the fuzz suite, whose harnesses run
# for a fixed time whatever else runs. The other release's suite runs beside them from the start: its
# make deps and builds in a root of their own take only the CPU time the others leave free (idle
# priority, as the background builds), and its unit tests wait for the others to end.
#
# Everything the run writes to the temporary folder goes into one folder of its own, removed when
# the run ends, however it ends (scripts/lib/run_folder.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/builds.sh
run_started=$EPOCHREALTIME
# What this process waited for before the run is not the run's: make's recipe runs the dev build,
# then this script in the same process (bash runs a command line's last command in its own place).
waited_cpu_ms cpu_before_run
. scripts/lib/counts.sh
. scripts/lib/facilities.sh
. scripts/lib/run_folder.sh
logs=build/suite-logs
mkdir -p "$logs"

suites=(cpp demo page sidecar testbed package other_release fuzz compile)
# The reasons for which a test may skip in CI, each as the test gives it, under the name of the
# facility whose want it says (scripts/lib/facilities.sh): CI allows it only where the probe found
# no such facility on the machine, so that a fault of a test's own set-up that meets an error
# meaning "refused" fails where the machine gives what the test needs.
declare -A ci_allowed_skip_reasons=(
  # A container without /dev/fuse or the right to mount: the tests of a process that SIGKILL does
  # not end have no other way to hold one, and the machine must not be frozen for them.
  [FUSE]="needs root: the kernel refused a FUSE file system of the test's own (/dev/fuse, fsopen)"
  # A container that refuses namespaces: the tests that place process numbers may not place the
  # machine's.
  ['pid namespace']="needs root or an unprivileged user namespace: the kernel refused a process id namespace of the test's own"
  # A machine that gives no account but root user namespaces: a run of root's tries the set-up of
  # another account's namespace as nobody.
  ['pid namespace through a user namespace']="the kernel refused an account other than root a process id namespace of the test's own through a user namespace"
)
for suite in scripts/suites/*.sh; do
  [[ " ${suites[*]} " == *" $(basename "$suite" .sh) "* ]] || { echo "$suite is not in run-suites.sh's list" >&2; exit 1; }
done
enter_run_folder stop_background_builds || { echo "cannot make the run's temporary folder" >&2; exit 1; }
forget_builds
facilities_had=$(facilities)
echo "$facilities_had"
beside=(package other_release)
declare -A beside_starts_with=([package]=fuzz [other_release]=cpp)
if [ "$(nproc)" -ge 4 ]; then
  beside_starts_with[package]=cpp
  start_background_builds release fuzz clang
fi

# run_suite NAME [show]: its output in $logs/NAME.log (and on the screen with `show`), its exit code
# and times in $logs/NAME.result.
run_suite() {
  measure "$logs/$1.result" suite_process "$@"
}
# shellcheck disable=SC2317 # run by measure, from run_suite
suite_process() {
  if [ -n "${2:-}" ]; then
    bash "scripts/suites/$1.sh" 2>&1 | tee "$logs/$1.log"
    return "${PIPESTATUS[0]}"
  fi
  bash "scripts/suites/$1.sh" >"$logs/$1.log" 2>&1
}
took() {
  local code wall cpu
  read -r code wall cpu <"$logs/$1.result"
  echo "=== suite $1 took $(seconds "$wall") s, $(seconds "$cpu") CPU-s"
}

rm -f "$logs"/*.result
# Made once the suites that run one at a time have ended: what of a suite beside them must not share
# the CPUs with them waits for it.
export NUVARI_SEQUENCE_ENDED=$logs/sequence.ended
rm -f "$NUVARI_SEQUENCE_ENDED"
beside_pids=()
for name in "${suites[@]}"; do
  [[ " ${beside[*]} " != *" $name "* ]] || continue
  for i in "${!beside[@]}"; do
    [ "${beside_starts_with[${beside[$i]}]}" = "$name" ] || continue
    echo "=== suite ${beside[$i]} runs beside the others"
    NUVARI_SUITE_BESIDE=1 run_suite "${beside[$i]}" &
    beside_pids[i]=$!
  done
  echo "=== suite $name"
  run_suite "$name" show
  took "$name"
done
: >"$NUVARI_SEQUENCE_ENDED"
for i in "${!beside[@]}"; do
  wait "${beside_pids[$i]}"
  echo "=== suite ${beside[$i]}"
  cat "$logs/${beside[$i]}.log"
  took "${beside[$i]}"
done

# counts_of NAME: adds the suite's last line to the totals and its skipped tests to `skips`. A
# skipped test that the suite counts but does not name is one failure more, and in CI each skip
# whose reason is not allowed counts as failed instead of skipped.
in_ci=false
[ "${CI:-}" = true ] && in_ci=true
as_root=false
[ "$(id -u)" -eq 0 ] && as_root=true
skips=()
without_root=0
# ci_allows REASON: whether CI lets a test skip for REASON on this run. The reason of a facility
# that the probe found is refused first, whoever runs, with that facility in ci_found.
ci_allows() {
  local facility allowed=false
  ci_found=
  for facility in "${!ci_allowed_skip_reasons[@]}"; do
    [ "$1" = "${ci_allowed_skip_reasons[$facility]}" ] || continue
    if [[ ", ${facilities_had#facilities: }," == *", $facility yes,"* ]]; then
      ci_found=$facility
      return 1
    fi
    allowed=true
  done
  if ! $as_root && [[ "$1" == "needs root"* ]]; then
    without_root=$((without_root + 1))
    return 0
  fi
  $allowed
}
counts_of() {
  local name=$1 last line passed failed skipped named=0 refused=0
  last=$(grep -v '^[[:space:]]*$' "$logs/$name.log" | tail -n 1)
  if ! [[ "$last" =~ $counts_pattern ]]; then
    echo "suite $name printed no count" >&2
    counted_failed=$((counted_failed + 1))
    return
  fi
  passed=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]} skipped=${BASH_REMATCH[3]}
  while IFS= read -r line; do
    [[ "$line" =~ $skip_pattern ]] || continue
    named=$((named + 1))
    skips+=("$(printf '%-10s %s' "$name" "${line#skipped: }")")
    if $in_ci && ! ci_allows "${BASH_REMATCH[2]}"; then
      echo "suite $name skipped a test, which CI does not allow: ${line#skipped: }${ci_found:+ (the machine gave this run $ci_found)}" >&2
      refused=$((refused + 1))
    fi
  done <"$logs/$name.log"
  if [ "$named" -ne "$skipped" ]; then
    echo "suite $name counted $skipped skipped tests but named $named" >&2
    failed=$((failed + 1))
  fi
  counted_passed=$((counted_passed + passed))
  counted_failed=$((counted_failed + failed + refused))
  counted_skipped=$((counted_skipped + skipped - refused))
}

# account LABEL WALL_MS CPU_MS [NOTE]: a line of where the time went.
account() {
  printf '%-22s %6d s %7d CPU-s%s\n' "$1" "$(seconds "$2")" "$(seconds "$3")" "${4:+  $4}"
}
status=0
account_lines=()
dev_build_times=$logs/dev-build.times
if [ -e "$dev_build_times" ]; then
  read -r code wall cpu <"$dev_build_times"
  account_lines+=("$(account 'dev build' "$wall" "$cpu" 'before the suites')")
  dev_wall=$wall dev_cpu=$cpu
  rm -f "$dev_build_times"
fi
if [ -e "$builds_made" ]; then
  while read -r preset code wall cpu where; do
    account_lines+=("$(account "$preset build" "$wall" "$cpu" "$where")")
  done <"$builds_made"
fi
for name in "${suites[@]}"; do
  read -r code wall cpu <"$logs/$name.result"
  note=
  [[ " ${beside[*]} " != *" $name "* ]] || note='beside the others'
  account_lines+=("$(account "suite $name" "$wall" "$cpu" "$note")")
  counts_of "$name"
  if [ "$code" -ne 0 ]; then
    echo "suite $name exited with $code" >&2
    status=1
  fi
done
echo "$facilities_had"
if [ "${#skips[@]}" -gt 0 ]; then
  echo "=== skipped"
  printf '%s\n' "${skips[@]}"
fi
[ "$without_root" -eq 0 ] || echo "this run is not root's: $without_root tests that need root did not run (sudo make test runs them)"
# Every process of the run has been waited for, the background builds too.
[ -z "${NUVARI_BACKGROUND_BUILDS:-}" ] || wait "$NUVARI_BACKGROUND_BUILDS" 2>/dev/null
waited_cpu_ms run_cpu
run_cpu=$((run_cpu - cpu_before_run))
run_ended=$EPOCHREALTIME
run_wall=$(((${run_ended/[.,]/} - ${run_started/[.,]/}) / 1000))
account_lines+=("$(account 'the run' "$run_wall" "$run_cpu" 'its builds and suites, each process once')")
[ -z "${dev_cpu:-}" ] || account_lines+=("$(account 'make test' $((dev_wall + run_wall)) $((dev_cpu + run_cpu)) 'the dev build and the run')")
echo "=== where the time went: wall time, and CPU time (user and system) of the processes each waited for"
printf '%s\n' "${account_lines[@]}"
print_counts || status=1
exit $status
