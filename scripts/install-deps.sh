#!/usr/bin/env bash
# Runs each part's own scripts/deps/*.sh, which installs what the build and that part's suites need.
# Idempotent: a package already present is not installed again. The parts run side by side (most
# of their time is npm's downloads; apt_ensure lets one apt-get run at a time), and each part's
# output is shown whole, in order, once it has ended; what a part says while it waits for apt's lock
# is shown at once. Every part waits for apt's lock until one deadline, NUVARI_APT_LOCK_SECONDS
# after this script began (scripts/lib/apt.sh).
set -uo pipefail
cd "$(dirname "$0")/.."
# apt.sh fixes the deadline when it is not set (an unusable NUVARI_APT_LOCK_SECONDS ends everything
# here), and the parts inherit it; this script's standard error, on which they say what they wait
# for (apt_say), is the descriptor they inherit as NUVARI_DEPS_TERMINAL_FD.
unset NUVARI_APT_LOCK_DEADLINE
. scripts/lib/apt.sh || exit 1
exec {NUVARI_DEPS_TERMINAL_FD}>&2
export NUVARI_DEPS_TERMINAL_FD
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
