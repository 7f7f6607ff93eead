#!/usr/bin/env bash
# The Debian package: made by CPack from the release build, then checked by tests/package/: unpacked,
# and installed with apt-get into a clean root of the machine's own release, the one its os-release
# names (kept in the user's cache folder between runs). The root lies in a folder of the suite's own
# in the temporary folder on disk, which the next run removes where this one was killed
# (scripts/lib/run_folder.sh).
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
. scripts/lib/builds.sh
. scripts/lib/counts.sh
. scripts/lib/node_tests.sh
. scripts/lib/run_folder.sh
enter_run_folder || suite_failed "cannot make the suite's temporary folders"
logs=build/suite-logs
mkdir -p "$logs"
# A failed release build has shown the end of its own log; a failed CPack run shows this one.
package_built=false
if await_build release; then
  if bash scripts/make-package.sh >"$logs/package-build.log" 2>&1; then
    package_built=true
  else
    tail -n 30 "$logs/package-build.log" >&2
  fi
fi
$package_built || suite_failed "the package build failed"
# Both files at once, whatever the CPUs: the install in the Debian root takes most of the time with
# about one CPU busy, and the checks of the unpacked package fit beside it.
tests=(tests/package/*.test.mjs)
NUVARI_DEB=$(tail -n 1 "$logs/package-build.log") NUVARI_BUILD_DIR=$PWD/build/release \
  run_node_tests --test-concurrency="${#tests[@]}" "${tests[@]}"
