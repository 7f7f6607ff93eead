#!/usr/bin/env bash
# Installs what the build and the suites need, then runs each part's own scripts/deps/*.sh.
# Idempotent: a package already present is not installed again.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/apt.sh

for part in scripts/deps/*.sh; do
  [ -e "$part" ] || continue
  bash "$part"
done
