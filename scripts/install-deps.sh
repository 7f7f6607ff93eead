#!/usr/bin/env bash
# shellcheck disable=SC1090,SC2317 # the parts, found at run time; stop, which the traps run
# Installs what the build and the suites need: each part, scripts/deps/NAME.sh, names its Debian
# packages (debian_packages) and may install more (install_part: npm packages, downloads); sourcing
# it defines them and does nothing else. What is there already is not installed again.
#
# First, in this script's own foreground, one apt-get installs the Debian packages of every part
# that are missing (apt_ensure, scripts/lib/apt.sh), its output shown as it comes. Then the parts'
# install_part run side by side, each in a process group of its own, and each part's output is shown
# whole, in order, once it has ended. Stopped by INT (a terminal's Ctrl+C), TERM, HUP or QUIT while
# the parts run, it sends TERM to each part's process group, waits until the parts' shells have
# ended, and ends by the same signal. What outlives that TERM is named after a few seconds.
set -uo pipefail
# A background job of a script starts with INT and QUIT ignored, which no trap may then change: run
# again with them at their defaults, it is stopped by a Ctrl+C or Ctrl+\ as in the foreground.
[ -z "$(trap -p INT QUIT)" ] || exec env --default-signal=INT,QUIT bash "$0" "$@"
cd "$(dirname "$0")/.."
. scripts/lib/apt.sh || exit 1
. scripts/lib/npm_packages.sh
parts=(scripts/deps/*.sh)
packages=()
for part in "${parts[@]}"; do
  # shellcheck disable=SC2207 # package names, one word each
  packages+=($(debian_packages=() && . "$part" && echo "${debian_packages[@]}")) || exit 1
done
apt_ensure "${packages[@]}" || exit 1

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
stop_seconds=10
# stop SIGNAL: ends the parts by TERM to their process groups, and then this script by SIGNAL.
stop() {
  local group="${pids[*]}" left
  trap '' INT TERM HUP QUIT PIPE
  kill -s TERM -- "${pids[@]/#/-}" 2>/dev/null
  wait
  for ((tenths = stop_seconds * 10; tenths > 0; tenths--)); do
    pgrep -g "${group// /,}" >/dev/null || break
    sleep 0.1
  done
  left=$(pgrep -l -g "${group// /,}" | sed -E 's/^([0-9]+) (.*)$/\1 (\2)/' | paste -sd, | sed 's/,/, /g')
  [ -z "$left" ] || apt_say "make deps stopped, leaving running what has not ended $(apt_duration "$stop_seconds") after its TERM: $left"
  rm -rf "$logs"
  apt_end_by "$1"
}
pids=()
for signal in INT TERM HUP QUIT; do
  # shellcheck disable=SC2064 # the signal's name, now
  trap "stop $signal" "$signal"
done
set -m
for part in "${parts[@]}"; do
  (
    set -euo pipefail
    . "$part"
    declare -F install_part >/dev/null || exit 0
    install_part
  ) </dev/null >"$logs/$(basename "$part").log" 2>&1 &
  pids+=($!)
done
set +m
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
