#!/usr/bin/env bash
# Runs each part's own scripts/deps/*.sh, which installs what the build and that part's suites need.
# Idempotent: a package already present is not installed again. The parts run side by side (most
# of their time is npm's downloads; apt_ensure lets one apt-get run at a time), and each part's
# output is shown whole, in order, once it has ended; what a part says while it waits for apt's lock
# is shown at once. Every part waits for apt's lock until one deadline, NUVARI_APT_LOCK_SECONDS
# after this script began (scripts/lib/apt.sh).
#
# Stopped by INT (a terminal's Ctrl+C, which reaches every process of the foreground group), TERM
# or HUP, it ends every part and what the parts started, waits until they have all ended, and then
# ends by the same signal: nothing of it says, waits for or installs anything afterwards.
set -uo pipefail
cd "$(dirname "$0")/.."
# apt.sh fixes the deadline and names this run (NUVARI_DEPS_RUN) when they are not set (an unusable
# NUVARI_APT_LOCK_SECONDS ends everything here), and the parts inherit both; this script's standard
# error, on which they say what they wait for (apt_say), is the descriptor they inherit as
# NUVARI_DEPS_TERMINAL_FD. The run's name marks the parts' processes, not this script's own.
unset NUVARI_APT_LOCK_DEADLINE NUVARI_DEPS_RUN
. scripts/lib/apt.sh || exit 1
export -n NUVARI_DEPS_RUN
exec {NUVARI_DEPS_TERMINAL_FD}>&2
export NUVARI_DEPS_TERMINAL_FD
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# run_processes: "PID BELOW COMMAND" for each process of the parts: those that inherited the run's
# name, and those below them whose environment this user may not read (sudo and what it runs).
# BELOW is 1 for a process below an apt-get; COMMAND, the last, may hold spaces (npm names itself
# "npm ci").
run_processes() {
  local marked
  marked=$(grep -lzxF "NUVARI_DEPS_RUN=$NUVARI_DEPS_RUN" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3)
  # The command's name, in parentheses, may hold anything: the parent is the second field after it.
  cat /proc/[0-9]*/stat 2>/dev/null | awk -v marked="$marked" '
    BEGIN { split(marked, pids, "\n"); for (i in pids) in_run[pids[i]] = 1 }
    {
      n = split($0, after, ") ")
      split(after[n], fields, " ")
      parent[$1] = fields[2]
      command[$1] = substr($0, index($0, "(") + 1, length($0) - length(after[n]) - index($0, "(") - 2)
    }
    END {
      for (pid in parent) {
        below = 0
        for (up = pid; up in parent && !(up in in_run); up = parent[up]) {}
        if (!(up in in_run)) continue
        for (up = parent[pid]; up in parent; up = parent[up]) if (command[up] == "apt-get") below = 1
        print pid, below, command[pid]
      }
    }'
}

# stop SIGNAL: ends the parts and what they started, and then this script, by SIGNAL. An apt-get
# gets SIGNAL, as it would in the foreground, and what it started (dpkg) is left to it, as in the
# foreground, where a TERM reaches make alone: apt-get knows where dpkg may stop. Everything else
# gets TERM: a shell that gets INT while it waits goes on once its command has handled the INT (as
# apt-get may), and what bash starts in the background ignores INT. Each process is dealt with
# once, also when a process that ended meanwhile leaves it without a parent, and waited for until
# it has ended.
stop() {
  local signal=$1 pid below command left
  local -A signalled=()
  trap '' INT TERM HUP
  while :; do
    left=0
    while read -r pid below command; do
      left=1
      [ -z "${signalled[$pid]:-}" ] || continue
      signalled[$pid]=1
      if [ "$below" -eq 1 ]; then
        continue
      elif [ "$command" = apt-get ]; then
        kill -s "$signal" "$pid" 2>/dev/null
      else
        kill -s TERM "$pid" 2>/dev/null
      fi
    done < <(run_processes)
    [ "$left" -eq 1 ] || break
    sleep 0.1
  done
  rm -rf "$logs"
  trap - "$signal" EXIT
  kill -s "$signal" $$
}
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064 # the signal's name, now
  trap "stop $signal" "$signal"
done

parts=(scripts/deps/*.sh)
pids=()
for part in "${parts[@]}"; do
  # With Ctrl+C's effect that a part started in the foreground would have: bash starts a script's
  # background commands with INT and QUIT ignored.
  NUVARI_DEPS_RUN=$NUVARI_DEPS_RUN env --default-signal=INT,QUIT bash "$part" >"$logs/$(basename "$part").log" 2>&1 &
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
