#!/usr/bin/env bash
# The test organisation (testbed/): Node.js with npm, the openssl tool for its per-run
# certificates, and its locked npm packages.
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/lib/apt.sh
apt_ensure openssl
# The machine may carry its own Node.js with npm bundled; Debian's npm would clash with it.
npm_ensure
cd testbed
npm_ci
