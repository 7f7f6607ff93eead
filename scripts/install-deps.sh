#!/usr/bin/env bash
# Runs each part's own scripts/deps/*.sh, which installs what the build and that part's suites need.
# Idempotent: a package already present is not installed again. The parts run side by side (most
# of their time is npm's downloads; apt_ensure lets one apt-get run at a time), and each part's
# output is shown whole, in order, once it has ended; what a part says while it waits for apt's lock,
# and what apt-get will install and how far it has got, is shown at once. Every part waits for apt's
# lock until one deadline, NUVARI_APT_LOCK_SECONDS after this script began (scripts/lib/apt.sh).
#
# Stopped by INT (a terminal's Ctrl+C, which reaches every process of the foreground group), TERM
# or HUP, it ends every part and what the parts started, waits until they have all ended, and then
# ends by the same signal: nothing of it says, waits for or installs anything afterwards. An apt-get
# at work is left to the part that started it, which has it finish its current step, dpkg's work
# whole, and says so (scripts/lib/apt.sh): make deps ends once it has. What outlives its TERM is
# waited for a few seconds, then named and left running; a daemon that a maintainer script started is
# no part of the run.
set -uo pipefail
# A background job of a script starts with INT ignored, which no trap may then change: run again
# with INT at its default, it is stopped by a Ctrl+C, and by the INT that a part passes on
# (apt_stop), as in the foreground.
[ -z "$(trap -p INT)" ] || exec env --default-signal=INT bash "$0" "$@"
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
# Where the stop names its signal before it signals any part: a part that takes apt_ensure's lock
# afterwards ends by that signal instead of starting an apt step (apt_lock_take). A part that a
# stop reached alone (an apt-get interrupted by itself) names it there and stops this script by it
# (apt_stop), unless it is stopping already. Named through a descriptor of the folder that the
# parts inherit: once this script has removed the folder, nothing is written there, nor found,
# even where another account has made a folder of that name again.
exec {run_folder}<"$logs"
export NUVARI_DEPS_STOPPED=/proc/self/fd/$run_folder/stopped NUVARI_DEPS_PID=$$

# run_processes: "PID APT" for each process of the parts: those that inherited the run's name, and
# those below them whose environment this user may not read (sudo and what it runs). APT is 1 for an
# apt-get, what it started, and the sudo above it.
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
      for (pid in parent)
        if (command[pid] == "apt-get")
          for (up = parent[pid]; command[up] == "sudo"; up = parent[up]) sudo_of_apt[up] = 1
      for (pid in parent) {
        for (up = pid; up in parent && !(up in in_run); up = parent[up]) {}
        if (!(up in in_run)) continue
        apt = (pid in sudo_of_apt)
        for (up = pid; up in parent && !apt; up = parent[up]) apt = (command[up] == "apt-get")
        print pid, apt
      }
    }'
}

# stop SIGNAL: ends the parts and what they started, and then this script, by SIGNAL. It names
# SIGNAL in NUVARI_DEPS_STOPPED first, then each gets TERM: a shell that gets INT while it waits
# goes on once its command has handled the INT, and what
# bash starts in the background ignores INT. An apt-get, what it started and the sudo above it get
# nothing: the part's shell that runs apt-get passes the stop on as apt-get needs it, and they are
# waited for as long as apt's current step lasts. Each other process is dealt with once, also when a
# process that ended meanwhile leaves it without a parent, and waited for stop_seconds after the last
# apt-get has ended; what is still running then, and still there when the line is written, is
# named and left alone.
stop_seconds=10
stop() {
  local signal=$1 pid apt command left named until=$((SECONDS + stop_seconds))
  local -A signalled=()
  trap '' INT TERM HUP
  # Whole at once: a part that takes apt_ensure's lock as a part's stop lets it go may read it
  # meanwhile, and must not find it empty.
  echo "$signal" >"$NUVARI_DEPS_STOPPED.new" && mv -f "$NUVARI_DEPS_STOPPED.new" "$NUVARI_DEPS_STOPPED"
  while :; do
    left=()
    while read -r pid apt; do
      left+=("$pid")
      [ "$apt" -eq 0 ] || until=$((SECONDS + stop_seconds))
      [ -z "${signalled[$pid]:-}" ] || continue
      signalled[$pid]=1
      [ "$apt" -eq 1 ] || kill -s TERM "$pid" 2>/dev/null
    done < <(run_processes)
    [ ${#left[@]} -gt 0 ] || break
    if [ "$SECONDS" -ge "$until" ]; then
      named=''
      for pid in "${left[@]}"; do
        read -r command 2>/dev/null <"/proc/$pid/comm" && named+=", $pid ($command)"
      done
      [ -z "$named" ] || apt_say "make deps stopped, leaving running what has not ended $(apt_duration "$stop_seconds") after its TERM: ${named#, }"
      break
    fi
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
  # On a terminal, in place of a line of apt's progress that may be there (apt_progress.pl).
  [ ! -t 2 ] || printf '\r\e[K' >&2
  cat "$logs/$(basename "${parts[$i]}").log"
  if [ "$code" -ne 0 ]; then
    echo "${parts[$i]} failed (exit code $code)" >&2
    status=1
  fi
done
exit $status
