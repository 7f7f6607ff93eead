#!/usr/bin/env bash
# Builds the release preset and its Debian package; the package's path is the last line printed.
# Arguments go to the release configuration (the maker's addresses: -DNUVARI_AUTH_BASE=...).
set -euo pipefail
cd "$(dirname "$0")/.."
# The release folder is this script's until it ends (scripts/lib/builds.sh takes the same lock).
mkdir -p build
exec 9>build/release.lock
flock 9
cmake --preset release "$@" >/dev/null
cmake --build --preset release
rm -f build/package/*.deb
cpack --preset release
ls -1 "$PWD"/build/package/*.deb
