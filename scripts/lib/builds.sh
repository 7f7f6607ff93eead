# The builds that suites need beyond the dev build `make test` has made: the release build (the
# package is made from it), the Clang check (scripts/lib/compile_check.mjs: clang compiles every
# file of the clang preset's folder for its diagnostics, with warnings as errors, and writes no
# object, since the dev build compiles, links and runs the same code) and the fuzz harnesses. A
# suite asks for one with await_build. On four CPUs or more run-suites.sh starts them all at once,
# in the background and at idle priority, so that they take only the CPU time the suites leave free;
# otherwise, and for a suite run on its own, await_build makes the build then.
# Each build's output is in build/suite-logs/build-PRESET.log, and what each build took, wall and CPU
# time (scripts/lib/times.sh), is a line of builds_made for run-suites.sh's account.
. scripts/lib/times.sh

builds_status_dir=build/suite-logs/builds
# `PRESET CODE WALL_MS CPU_MS WHERE`, a line for each build made since run-suites.sh started.
builds_made=$builds_status_dir/made
# How many compiles the background builds run at once.
builds_width_file=$builds_status_dir/width

# build_now PRESET: configures and builds PRESET into build/PRESET, holding build/PRESET.lock (as
# make-package.sh does) so that two suites never build one folder at once. NUVARI_BUILD_WIDTH, when
# set, names a file that holds how many compiles run at once, which Ninja reads as it starts and the
# Clang check again each time a file ends (else their own count, which follows the CPUs this process
# may use).
build_now() {
  local preset=$1 log=build/suite-logs/build-$1.log width=${NUVARI_BUILD_WIDTH:-}
  mkdir -p build/suite-logs
  (
    flock 9
    cmake --preset "$preset" >"$log" 2>&1 || exit 1
    if [ "$preset" = clang ]; then
      node scripts/lib/compile_check.mjs build/clang "${width:-$(nproc)}" >>"$log" 2>&1
    else
      cmake --build --preset "$preset" ${width:+-j "$(<"$width")"} >>"$log" 2>&1
    fi
  ) 9>"build/$preset.lock"
}

# set_builds_width COUNT: how many compiles the background builds run at once from now on (written
# whole, so that the Clang check never reads half of it).
set_builds_width() {
  echo "$1" >"$builds_width_file.new" && mv "$builds_width_file.new" "$builds_width_file"
}

# forget_builds: a run's account of its builds starts empty.
forget_builds() {
  rm -rf "$builds_status_dir"
  mkdir -p "$builds_status_dir"
}

# start_background_builds PRESET...: builds each in turn in a background process group of its own,
# at idle CPU priority and the lowest I/O priority of the normal class (the idle I/O class starved
# them while apt unpacked), with half as many compiles at once as there are CPUs until a suite waits
# for one of them (see await_build): even at idle priority, compiles on every CPU slowed the suites,
# which then ended the run. Each build's exit code and times land in builds_status_dir.
start_background_builds() {
  mkdir -p "$builds_status_dir"
  set_builds_width $(($(nproc) / 2))
  local idle=(chrt --idle 0)
  "${idle[@]}" true 2>/dev/null || idle=(nice -n 19)
  # shellcheck disable=SC2016 # expanded by the background shell
  NUVARI_BUILD_WIDTH=$builds_width_file setsid "${idle[@]}" ionice -c 2 -n 7 bash -c '
    . scripts/lib/builds.sh
    for preset; do
      measure "$builds_status_dir/$preset.status" build_now "$preset"
      echo "$preset $(<"$builds_status_dir/$preset.status") in the background" >>"$builds_made"
    done' background-builds "$@" </dev/null &
  export NUVARI_BACKGROUND_BUILDS=$!
}

# stop_background_builds: ends the background builds that are still running.
stop_background_builds() {
  [ -n "${NUVARI_BACKGROUND_BUILDS:-}" ] || return 0
  kill -- -"$NUVARI_BACKGROUND_BUILDS" 2>/dev/null
  wait "$NUVARI_BACKGROUND_BUILDS" 2>/dev/null
  unset NUVARI_BACKGROUND_BUILDS
}

# await_build PRESET: waits for PRESET's background build, or builds it now when none was started;
# says how long it took, wall and CPU time, or shows the end of its log and fails. A suite that waits holds up the run
# (unless run-suites.sh runs it beside the others, with NUVARI_SUITE_BESIDE set), and no other suite
# then needs the CPUs: the background builds take them all from then on.
await_build() {
  local preset=$1 status=$builds_status_dir/$1.status code wall cpu where="" suite=${0##*/}
  if [ -n "${NUVARI_BACKGROUND_BUILDS:-}" ]; then
    if [ ! -e "$status" ] && [ -z "${NUVARI_SUITE_BESIDE:-}" ]; then
      echo "waiting for the $preset build, which now takes every CPU"
      set_builds_width "$(nproc)"
    fi
    while [ ! -e "$status" ]; do
      if ! kill -0 "$NUVARI_BACKGROUND_BUILDS" 2>/dev/null && [ ! -e "$status" ]; then
        echo "the background builds ended before the $preset build" >&2
        return 1
      fi
      sleep 1
    done
    read -r code wall cpu <"$status"
    where=" in the background"
  else
    mkdir -p "$builds_status_dir"
    measure "$builds_status_dir/$preset.made-in-${suite%.sh}" build_now "$preset"
    read -r code wall cpu <"$builds_status_dir/$preset.made-in-${suite%.sh}"
    echo "$preset $code $wall $cpu in suite ${suite%.sh}" >>"$builds_made"
  fi
  if [ "$code" -ne 0 ]; then
    echo "the $preset build failed (build/suite-logs/build-$preset.log):" >&2
    tail -n 30 "build/suite-logs/build-$preset.log" >&2
    return 1
  fi
  echo "the $preset build took $(seconds "$wall") s, $(seconds "$cpu") CPU-s$where"
}

# dev_build: the dev build, as `make build` makes it, saying what it took; run-suites.sh's account
# shows it too (build/suite-logs/dev-build.times).
dev_build() {
  local code wall cpu
  mkdir -p build/suite-logs
  measure build/suite-logs/dev-build.times cmake --build --preset dev
  read -r code wall cpu <build/suite-logs/dev-build.times
  [ "$code" -eq 0 ] && echo "the dev build took $(seconds "$wall") s, $(seconds "$cpu") CPU-s"
  return "$code"
}
