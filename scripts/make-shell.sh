#!/usr/bin/env bash
# make's shell (Makefile: SHELL, .SHELLFLAGS), as `make-shell.sh -c RECIPE`: runs RECIPE with bash,
# and sees that a stop of make ends all of it. A terminal's Ctrl+C or hang-up reaches every process
# of make's group; a TERM (a kill, a service manager's stop) reaches make alone, which passes it to
# this shell only: the top shell (below) passes it on to every process of the recipe, sub-makes and
# what they started included, but what apt's step has started (apt-get, the sudo above it, dpkg),
# and make ends once they have all ended: as long as apt's current step lasts (dpkg must not be cut
# off), and otherwise a minute at most. apt's step is known by what it is, not by a name: the shell
# of scripts/lib/apt.sh that runs apt-get holds, until apt-get has ended, a pipe that each of these
# shells gives it through NUVARI_APT_WAITERS. A second stop (Ctrl+C, hang-up, TERM to this shell)
# ends the minute's wait at once, and a third any wait, apt's step too; a second TERM to make does
# nothing, as make blocks it while it handles the first. What is still running then is named, with
# how to configure what dpkg may leave unconfigured where that is apt's step. Each of these shells
# counts the stops that reach it: a Ctrl+C or hang-up reaches a sub-make's too, but TERMs to the top
# shell reach it once, so that a sub-make's shell stopped by them still waits for apt's step after
# make has ended, and ends once that has. The recipe's processes are those that hold a pipe that this
# shell gives the recipe, its lifeline: a process that closes the descriptors it inherited (a daemon,
# a spawn that closes every other descriptor) is not waited for. A recipe that ends unstopped ends
# this shell at once, whatever it left running.
set -uo pipefail

# say TEXT: TEXT on standard error. A pipe whose reader has gone (`sudo make … 2>&1 | tee log`, the
# tee ended by the same Ctrl+C) fails the write instead of ending this shell; the recipe, started
# before, keeps SIGPIPE's default action.
say() { (trap '' PIPE && echo "$1" >&2); }

# The top shell is the first of these shells in a folder, whatever make started it (a make run
# there, or an outer Makefile's `$(MAKE) -C folder …`, which sets MAKELEVEL as a sub-make's): it
# marks its recipe's environment with PID:START:FOLDER in NUVARI_MAKE_SHELL, PID its process and
# START that process's start time, which no later process of the same number has. A shell that
# finds its own folder's mark from a living process is nested in that top shell's recipe, which
# passes a TERM on for it; a make run in another folder (a test's clone) has a top shell of its own.
# start_of PID: sets started to PID's start time; fails where there is no process PID, or it has
# ended and is not yet reaped.
start_of() {
  local line fields
  read -r line 2>/dev/null <"/proc/$1/stat" || return 1
  read -r -a fields <<<"${line##*) }"
  [ "${fields[0]}" != Z ] || return 1
  started=${fields[19]}
}
# cannot_run WHY: says that this shell cannot run the recipe, and why, and ends with 1.
cannot_run() {
  say "make's shell cannot $1. Nothing was run."
  exit 1
}
# This shell tells its processes apart through /proc, which must be its own process namespace's: a
# /proc where /proc/self is not this shell, or names no process (this shell is not in that /proc's
# namespace), is another's, and where neither /proc/self nor /proc/1 is there, none is mounted.
if ! [ /proc/self -ef "/proc/$$" ]; then
  if [ -L /proc/self ] || [ -e /proc/1 ]; then
    cannot_run "find itself in /proc (/proc/self is not /proc/$$): it tells the recipe's processes apart through /proc, which must be its own process namespace's"
  fi
  cannot_run "find /proc/self: it tells the recipe's processes apart through /proc, which must be mounted"
elif ! start_of $$; then
  why=$(exec 2>&1; : <"/proc/$$/stat")
  cannot_run "read /proc/$$/stat (${why##*: }): it tells the recipe's processes apart through /proc"
fi
# This shell as PID:START.
myself=$$:$started
top=1
mark=${NUVARI_MAKE_SHELL:-}
if [ "${mark#*:*:}" = "$PWD" ] && mark=${mark%%:"$PWD"} && start_of "${mark%:*}" && [ "$started" = "${mark#*:}" ]; then
  top=0
else
  export NUVARI_MAKE_SHELL=$myself:$PWD
fi

# empty_pipe NAME: sets NAME to a descriptor that reads a pipe which holds nothing and whose writer
# has ended: a here-string's, read, which bash writes and closes without a process of its own; or,
# where BASH_COMPAT asks for bash 5.0's here-strings, which are temporary files, a process
# substitution's, read to its end.
empty_pipe() {
  local fd
  exec {fd}<<<'' || return
  if ! [ -p "/proc/self/fd/$fd" ]; then
    exec {fd}<&-
    exec {fd}< <(:) || return
  fi
  read -r -u "$fd"
  printf -v "$1" %s "$fd"
}

# open_pipes: the recipe's lifeline, a pipe whose writing end, $alive, every process of the recipe
# inherits, and whose reading end, $gone, comes to its end once they have all gone, those that
# outlived the recipe's shell too; and apt's pipe, whose reading end, $apt_gone, has no end while a
# shell of scripts/lib/apt.sh holds it open, which it opens through this shell's /proc/PID/fd, named
# in NUVARI_APT_WAITERS, while its apt-get runs. The shell closes $alive once the recipe has started,
# and starts the recipe with neither reading end. The lifeline's writing end is opened through
# /proc: no folder, fifo or program of its own. Where that fails, sets why to bash's reason, in
# English, with the limit on descriptors where they ran out.
open_pipes() {
  gone='' apt_gone=''
  { empty_pipe gone && empty_pipe apt_gone && exec {alive}>"/proc/self/fd/$gone"; } 2>/dev/null && return 0
  local step
  # The same steps again in a subshell, which has as many descriptors free, for bash's words.
  why=$(export LC_ALL=C; exec 2>&1; exec {step}< <(:) && exec {step}>"/proc/self/fd/$step" && exec {step}< <(:))
  why=${why##*: }
  [ "$why" != 'Too many open files' ] || why+=": ulimit -n allows $(ulimit -n)"
  return 1
}

# shellcheck disable=SC2317 # run by on_signal and await_recipe_end, from the traps below
# holders_of FD: sets holders to the number of each process but this shell that holds the pipe open
# at this shell's descriptor FD; those of another account are kept from this shell's sight.
holders_of() {
  local fd pid last=''
  holders=()
  for fd in /proc/[0-9]*/fd/*; do
    [ "$fd" -ef "/proc/$$/fd/$1" ] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    # Each process once, though it holds the pipe more than once.
    { [ "$pid" != $$ ] && [ "$pid" != "$last" ]; } || continue
    last=$pid
    holders+=("$pid")
  done
}

# shellcheck disable=SC2317 # run from the traps below
# tree_of PID...: sets tree to each PID and every process below it now, from the kernel's process
# table, but what is below a process that the associative array not_below holds.
tree_of() {
  local -A children=()
  local stat line fields pid below queue=("$@")
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # The command's name, in parentheses, may hold anything: the parent is the second field after it.
    read -r -a fields <<<"${line##*) }"
    pid=${stat#/proc/}
    pid=${pid%/stat}
    children[${fields[1]}]+=" $pid"
  done
  tree=()
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    tree+=("$pid")
    [ -z "${not_below[$pid]:-}" ] || continue
    read -r -a below <<<"${children[$pid]:-}"
    queue+=("${below[@]}")
  done
}

# shellcheck disable=SC2317 # run from the traps below
# process_names PID...: sets named to "PID (COMMAND), …" of each process PID that still runs.
process_names() {
  local pid line
  named=''
  for pid; do
    read -r line 2>/dev/null <"/proc/$pid/stat" || continue
    line=${line%) *}
    named+=", $pid (${line#*(})"
  done
  named=${named:2}
}

# shellcheck disable=SC2317 # run from the traps below
# apt_at_work: whether a shell of apt.sh holds apt's pipe open (its reading end then has no end),
# which it does from before its apt-get starts until that has ended.
apt_at_work() {
  ! read -r -t 0 -u "$apt_gone"
}

# shellcheck disable=SC2317 # run from the traps below
# apt_step_processes: sets apt_step to the processes of apt's current step: the shells of apt.sh
# that hold apt's pipe open, and what they started (apt-get, the sudo above it, dpkg); and named to
# them.
apt_step_processes() {
  local -A not_below=()
  local holders tree
  holders_of "$apt_gone"
  tree_of "${holders[@]}"
  apt_step=("${tree[@]}")
  process_names "${tree[@]}"
}

# shellcheck disable=SC2317 # run from the traps below
# await_recipe_end WAITING: returns once every process of the recipe has ended (the lifeline's end);
# or, while apt's step is at work, once it is not, or at once after a third stop; or a minute after
# that, or at once after a second stop (hurry counts the stops after the first), leaving running
# what the recipe left that keeps the lifeline, which the top shell names, and apt's step, which it
# names apart, with how to configure what dpkg may leave unconfigured. After five seconds, the top
# shell says WAITING on standard error with what it waits for, and again once that changes; and,
# where a second stop leaves it waiting for apt's step, what a third does.
await_recipe_end() {
  local from=$SECONDS until=$((SECONDS + 60)) said='' waiting told='' lifeline=1 apt named
  while :; do
    if apt_at_work; then apt=1 until=$((SECONDS + 60)); else apt=; fi
    [ -n "$lifeline" ] || [ -n "$apt" ] || return 0
    if [ -n "$apt" ]; then
      [ "$hurry" -lt 2 ] || break
    else
      { [ "$hurry" -eq 0 ] && [ "$SECONDS" -lt "$until" ]; } || break
    fi
    waiting=${apt:+apt}
    if [ "${waiting:=minute}" != "$said" ] && [ $((SECONDS - from)) -ge 5 ] && [ "$top" -eq 1 ]; then
      if [ -n "$apt" ]; then
        apt_step_processes
        say "$1, after apt's current step, which dpkg must not be cut off in ($named), and then a minute at most"
      else
        say "$1 (a minute at most)"
      fi
      said=$waiting
    fi
    if [ -n "$apt" ] && [ "$hurry" -eq 1 ] && [ -z "$told" ] && [ "$top" -eq 1 ]; then
      say "apt's current step goes on, which dpkg must not be cut off in: a third stop ends make's wait for it at once"
      told=1
    fi
    if [ -n "$lifeline" ]; then
      read -r -t 1 -u "$gone"
      [ $? -gt 128 ] || lifeline=
    else
      read -r -t 1 -u "$apt_gone"
    fi
  done
  [ "$top" -eq 1 ] || return 0
  local holders left=() pid configure=''
  local -A apt_steps=()
  # apt's step looked at after the lifeline, so that it holds every holder of the lifeline below it.
  holders_of "$gone"
  if [ -n "$apt" ]; then
    apt_step_processes
    for pid in "${apt_step[@]}"; do apt_steps[$pid]=1; done
  fi
  for pid in "${holders[@]}"; do [ -n "${apt_steps[$pid]:-}" ] || left+=("$pid"); done
  process_names "${left[@]}"
  [ -z "$named" ] || say "still running, left by the recipe: $named"
  [ -n "$apt" ] || return 0
  process_names "${apt_step[@]}"
  [ "$EUID" -eq 0 ] || configure='sudo '
  say "still at work, apt's current step: $named; once it has ended, \`${configure}dpkg --configure -a\` configures what it left unconfigured"
}

open_pipes || cannot_run "open the pipes through which it awaits the recipe's processes ($why)"

# The one end of this shell, after the recipe has ended or on a signal: once a stop has come while
# the recipe ran, the wait for every process of it, where a stop must not end make before them; then
# the signal raised again, or the recipe's status. A signal that comes while the end is under way is
# raised once it is done, and ends the wait at once but for apt's current step, which a third stop
# ends too.
recipe=
began=
ended=1
stopped=
ending=
hurry=0
end() {
  ending=1
  [ -z "$began" ] || [ -z "$stopped" ] || await_recipe_end "waiting for the recipe's processes to end"
  if [ -n "$stopped" ]; then
    trap - "$stopped"
    kill -s "$stopped" $$
  fi
  exit "$ended"
}
# shellcheck disable=SC2317 # run by the traps below
on_signal() {
  stopped=${stopped:-$1}
  if [ -n "$ending" ]; then
    hurry=$((hurry + 1))
    return 0
  fi
  # A TERM goes on to every process of the recipe but what apt's step has started, which the shell
  # of apt.sh that holds apt's pipe stops as apt-get needs it: with INT, on which apt-get lets dpkg
  # finish its current step; a TERM would end apt-get at once, and its pseudo-terminal would hang up
  # dpkg in the middle of its work, leaving the machine's packages half installed. A nested shell
  # passes nothing on: the TERM comes from its top shell, which has reached every process of the
  # recipe already. Once reaped, the recipe's number may be another process's.
  if [ "$1" = TERM ] && [ "$top" -eq 1 ] && [ -n "$recipe" ]; then
    local -A not_below=()
    local holders tree pid
    holders_of "$apt_gone"
    for pid in "${holders[@]}"; do not_below[$pid]=1; done
    tree_of "$recipe"
    kill -TERM "${tree[@]}" 2>/dev/null
  fi
  end
}
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064 # the signal's name, now
  trap "on_signal $signal" "$signal"
done
# In the background, so that a signal is handled while the recipe runs, with the terminal's input
# and with INT and QUIT at their defaults, which bash ignores in a job of its own: Ctrl+C's effect
# that a recipe of make's own would have; with this shell's apt pipe among those that apt.sh holds
# while apt-get runs.
export NUVARI_APT_WAITERS="${NUVARI_APT_WAITERS:+$NUVARI_APT_WAITERS }$myself:$apt_gone"
(trap - INT QUIT && exec bash "$@") <&0 {gone}<&- {apt_gone}<&- &
recipe=$!
exec {alive}>&-
began=1
wait "$recipe"
ended=$?
recipe=
end
