#!/usr/bin/env bash
# The Debian release that the machine is not, from either (Debian 13 from Debian 12, Debian 12 from
# Debian 13): a fresh clone's `make deps`, the Clang build of the C++ unit tests and their run, and
# `make package` (with GCC) in a clean root of that release, with the check of the package's Depends
# (tests/other_release/); then the package made there installed into another clean root of that
# release, and the agent it installs started there, as the package suite does on the machine's own
# release (tests/package/install_in_debian_root.test.mjs). The roots lie in a folder of the suite's
# own in the temporary folder on disk, which the next run removes where this one was killed
# (scripts/lib/run_folder.sh). Needs root: without it, the build skips, and no package is there to
# install.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
. scripts/lib/counts.sh
. scripts/lib/node_tests.sh
. scripts/lib/run_folder.sh
enter_run_folder || suite_failed "cannot make the suite's temporary folders"
out=$TMPDIR/package
mkdir "$out"
NUVARI_OTHER_RELEASE_OUT=$out count_run run_node_tests tests/other_release/*.test.mjs
debs=("$out"/*.deb)
if [ -e "${debs[0]}" ]; then
  NUVARI_DEB=${debs[0]} NUVARI_OS_RELEASE=$out/os-release count_run run_node_tests tests/package/install_in_debian_root.test.mjs
elif [ "$counted_failed" -gt 0 ]; then
  # The failed test that left no package is counted already: its one fault is not counted twice.
  echo "no package was made in the other release's root (its build failed): it is not installed" >&2
elif [ "$(id -u)" -eq 0 ]; then
  echo "no package was made in the other release's root: it is not installed" >&2
  counted_failed=$((counted_failed + 1))
fi
print_counts
