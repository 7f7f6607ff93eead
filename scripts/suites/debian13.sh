#!/usr/bin/env bash
# Debian 13 (trixie) from a machine of any release: a fresh clone's `make deps`, the dev build of the
# C++ unit tests and their run, and `make package` in a clean Debian 13 root (tests/debian13/); then
# the package made there installed into another clean Debian 13 root, and the agent it installs
# started there, as the package suite does on the machine's own release
# (tests/package/install_in_debian_root.test.mjs). Needs root: without it, the build skips, and no
# package is there to install.
set -uo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/node_binaries.sh && use_tools_node
. scripts/lib/counts.sh
. scripts/lib/node_tests.sh
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
NUVARI_DEBIAN13_OUT=$out count_run run_node_tests tests/debian13/build_in_debian13_root.test.mjs
debs=("$out"/*.deb)
if [ -e "${debs[0]}" ]; then
  NUVARI_DEB=${debs[0]} NUVARI_OS_RELEASE=$out/os-release count_run run_node_tests tests/package/install_in_debian_root.test.mjs
elif [ "$counted_failed" -gt 0 ]; then
  # The failed test that left no package is counted already: its one fault is not counted twice.
  echo "no package was made in the Debian 13 root (its build failed): it is not installed" >&2
elif [ "$(id -u)" -eq 0 ]; then
  echo "no package was made in the Debian 13 root: it is not installed" >&2
  counted_failed=$((counted_failed + 1))
fi
print_counts
