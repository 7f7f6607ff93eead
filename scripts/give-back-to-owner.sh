#!/usr/bin/env bash
# Run as root (`sudo make test`) in a clone that another account owns, gives every file root made in
# the clone (build/, node_modules/, the page's output) to the clone's owner, so that the owner's own
# `make` can write them again afterwards. Links are given themselves, never what they point at; the
# walk stays on the clone's file system. As anyone else, or in root's own clone, does nothing.
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
[ "$(id -u)" -eq 0 ] || exit 0
owner=$(stat -c %u:%g .)
[ "${owner%%:*}" -ne 0 ] || exit 0
find . -xdev -user 0 -exec chown -h "$owner" {} +
