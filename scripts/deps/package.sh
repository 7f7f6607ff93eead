#!/usr/bin/env bash
# The Debian package: dpkg-shlibdeps (dpkg-dev) for its Depends, objdump (binutils) for its test.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/apt.sh
apt_ensure dpkg-dev binutils
