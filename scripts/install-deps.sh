#!/usr/bin/env bash
# Runs each part's own scripts/deps/*.sh, which installs what the build and that part's suites need.
# Idempotent: a package already present is not installed again. The parts run side by side (most
# of their time is npm's downloads; apt_ensure lets one apt-get run at a time), and each part's
# output is shown whole, in order, once it has ended.
set -uo pipefail
cd "$(dirname "$0")/.."
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

parts=(scripts/deps/*.sh)
pids=()
for part in "${parts[@]}"; do
  bash "$part" >"$logs/$(basename "$part").log" 2>&1 &
  pids+=($!)
done
status=0
for i in "${!parts[@]}"; do
  wait "${pids[$i]}"
  code=$?
  cat "$logs/$(basename "${parts[$i]}").log"
  if [ "$code" -ne 0 ]; then
    echo "${parts[$i]} failed (exit code $code)" >&2
    status=1
  fi
done
exit $status
