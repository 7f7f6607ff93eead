#!/usr/bin/env bash
# make's shell (Makefile: SHELL, .SHELLFLAGS), as `give-back-to-owner.sh -c RECIPE`: runs RECIPE
# with bash, and sees that a stop of make ends all of it. A terminal's Ctrl+C or hang-up reaches
# every process of make's group; a TERM (a kill, a service manager's stop) reaches make alone, which
# passes it to this shell only: the clone's top shell (below) passes it on to every process of the
# recipe, sub-makes and what they started included, but an apt-get and the sudo above it, and make
# ends once they have all ended: as long as an apt-get noted at the stop is at work (dpkg must not be
# cut off), and otherwise a minute at most. A second stop (Ctrl+C, TERM or hang-up) during that
# minute ends the wait at once. What is still running then is named. The recipe's processes are
# those that hold a pipe that this shell gives the recipe, its lifeline: a process that closes the
# descriptors it inherited (a daemon, a spawn that closes every other descriptor) is not waited for,
# and what it writes in the clone afterwards goes back at the next root run.
#
# As root in another account's clone, make runs that account's code as root, so, as git does for
# its own configuration, it works there only for the owner: where sudo says the owner ran it
# (SUDO_UID), or the user agrees with NUVARI_TRUST_CLONE_OWNER=1 (a make variable, which make passes
# to every recipe). Otherwise it refuses the recipe, saying whose clone it is and how to go on: a
# guard against a mistake, not against the owner, whose Makefile make has read already. For the
# owner, each recipe of the clone's top shell gives every file, folder and link of root's in the
# clone to them (lib/give_back_walk.pl): before it starts, what a run cut off earlier left, and once
# it has ended, however it ended (passed, failed, or stopped by INT, TERM or HUP), after the wait
# above; a signal is then raised again. Another account's recipe that fails has this shell name what
# of root's it found in the clone, and the command that gives root's entries there back (the walk,
# through sudo). make starts this shell in the clone's folder, where the recipe starts.
set -uo pipefail
here=${BASH_SOURCE[0]%/*}
[[ $here == /* ]] || here=$PWD/$here

# say TEXT: TEXT on standard error. A pipe whose reader has gone (`sudo make … 2>&1 | tee log`, the
# tee ended by the same Ctrl+C) fails the write instead of ending this shell; the recipe, started
# before, keeps SIGPIPE's default action.
say() { (trap '' PIPE && echo "$1" >&2); }

# The clone's folder as stat identifies it (device:inode), and its owner (uid:gid).
clone=$(stat -c '%d:%i %u:%g' .) || exit 1
owner=${clone#* }
clone=${clone% *}

# The top shell of a clone is the first of these shells in it, whatever make started it (the
# clone's own, or an outer Makefile's `$(MAKE) -C clone …`, which sets MAKELEVEL as a sub-make's):
# it marks its recipe's environment with CLONE:PID:START in NUVARI_CLONE_TOPS, PID its process and
# START that process's start time, which no later process of the same number has. A shell that finds
# its own clone's mark from a living process is nested in that top shell's recipe, which gives back
# and passes a TERM on for it.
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
# This shell tells its processes apart through /proc.
if ! start_of $$; then
  why=$(exec 2>&1; : <"/proc/$$/stat")
  cannot_run "read /proc/$$/stat (${why##*: }): it tells the recipe's processes apart through /proc, which must be mounted"
fi
top=1
marks=()
read -r -a given <<<"${NUVARI_CLONE_TOPS:-}"
for mark in "${given[@]}"; do
  if [ "${mark%:*:*}" != "$clone" ]; then
    marks+=("$mark")
  elif pid=${mark#"$clone":} && start_of "${pid%:*}" && [ "$started" = "${pid#*:}" ]; then
    top=0
  fi
done
# The top shell's mark takes the place of its clone's marks from processes that have ended.
if [ "$top" -eq 1 ]; then
  start_of $$
  marks+=("$clone:$$:$started")
  NUVARI_CLONE_TOPS=${marks[*]}
fi

# The account the files go back to: only as root in another account's clone, for its owner.
if [ "$EUID" -eq 0 ]; then
  uid=${owner%%:*}
  if [ "$uid" -eq 0 ]; then
    owner=
  elif [ "${SUDO_UID:-}" != "$uid" ] && [ "${NUVARI_TRUST_CLONE_OWNER:-}" != 1 ]; then
    name=$(id -nu "$uid" 2>/dev/null) || name="uid $uid"
    say "This clone is $name's (uid $uid): as root, make would run its code (the Makefile, scripts, npm packages and tests) as root, which it does only for the clone's owner. Nothing was run."
    say "Run make as $name: only make deps' apt step needs root, and it asks sudo for it. Or, if you would trust $name with root, \`sudo make NUVARI_TRUST_CLONE_OWNER=1 …\`: root's files in the clone then go to $name as each recipe ends."
    exit 1
  fi
fi
# A nested shell's recipe runs inside its top shell's, which gives its files back.
[ "$EUID" -eq 0 ] && [ "$top" -eq 1 ] || owner=

# give_back: root's files in the clone to the owner, the walk allowed as many open folders as the
# machine's limit lets it have; a message that meets a pipe whose reader has gone ends no walk.
give_back() {
  [ -z "$owner" ] || (ulimit -S -n hard 2>/dev/null; exec env --ignore-signal=PIPE perl "$here/lib/give_back_walk.pl" "$owner")
}

# name_roots_files: for an account other than root, after a recipe that failed, what of root's it
# finds in the clone, which this account cannot write (which may or may not be why the recipe
# failed), and the command that gives root's entries there back: the walk, through sudo, of each
# entry found, or, where more were found than a line holds, of the clone's top entries that hold
# them. Nothing is looked up while the recipes pass.
name_roots_files() {
  local found=() places=() named are=are account i
  mapfile -d '' -t found < <(find . -user 0 -prune -print0 2>/dev/null | sort -z)
  [ ${#found[@]} -gt 0 ] || return 0
  found=("${found[@]#./}")
  [ "${found[0]}" != . ] || found[0]=$PWD
  if [ ${#found[@]} -le 5 ]; then
    places=("${found[@]}")
    named=$(printf ', %s' "${found[@]}")
    named=${named:2}
    [ ${#found[@]} -gt 1 ] || are=is
  else
    local -A tops=()
    for named in "${found[@]}"; do tops[${named%%/*}]=1; done
    mapfile -d '' -t places < <(printf '%s\0' "${!tops[@]}" | sort -z)
    named="${found[0]}, ${found[1]} and $((${#found[@]} - 2)) more in $(printf '%s, ' "${places[@]}")"
    named=${named%, }
  fi
  account=$(id -nu 2>/dev/null) || account="uid $EUID"
  for i in "${!places[@]}"; do [[ ${places[i]} == /* ]] || places[i]=$PWD/${places[i]}; done
  say "$named $are root's: make, as $account, cannot write there, which may be why the recipe failed."
  say "\`sudo perl$(printf ' %q' "$here/lib/give_back_walk.pl" "$EUID:$(id -g)" "${places[@]}")\` gives root's entries there to you: links themselves, never what they name, nor what is mounted there, nor a file with a link elsewhere."
}

# open_lifeline: a pipe whose writing end, $alive, every process of the recipe inherits, and whose
# reading end, $gone, comes to its end once they have all gone, those that outlived the recipe's
# shell too. The shell closes $alive once the recipe has started, and starts the recipe without
# $gone.
open_lifeline() {
  # The pipe of a process substitution whose writer ends at once, and a writing end of our own
  # opened through /proc: no folder, fifo or program to start for it.
  { exec {gone}< <(:) && exec {alive}>"/proc/self/fd/$gone"; } 2>/dev/null
}

# shellcheck disable=SC2317 # run by on_signal, from the traps below
# recipe_processes PID: from the kernel's process table, sets recipe_tree to PID and every process
# below it now, but an apt-get, what it started (dpkg) and the sudo above it; and apt_steps to those
# apt-gets and sudos, each as PID:START (start_of). The shell that started the apt-get passes a stop
# on to it as apt-get needs it (scripts/lib/apt.sh): with INT, on which it lets dpkg finish its
# current step; a TERM would end apt-get at once, and its pseudo-terminal would hang up dpkg in the
# middle of its work, leaving the machine's packages half installed.
recipe_processes() {
  local -A children=() parents=() commands=() starts=() sudo_of_apt=()
  local stat line fields pid up below
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # The command's name, in parentheses, may hold anything: the parent is the second field after it.
    read -r -a fields <<<"${line##*) }"
    pid=${stat#/proc/}
    pid=${pid%/stat}
    parents[$pid]=${fields[1]}
    starts[$pid]=${fields[19]}
    children[${fields[1]}]+=" $pid"
    line=${line%) *}
    commands[$pid]=${line#*(}
  done
  for pid in "${!commands[@]}"; do
    [ "${commands[$pid]}" = apt-get ] || continue
    for ((up = ${parents[$pid]}; up > 0; up = ${parents[$up]:-0})); do
      [ "${commands[$up]:-}" = sudo ] || break
      sudo_of_apt[$up]=1
    done
  done
  recipe_tree=()
  apt_steps=()
  local queue=("$1")
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    if [ "${commands[$pid]:-}" = apt-get ] || [ -n "${sudo_of_apt[$pid]:-}" ]; then
      apt_steps+=("$pid:${starts[$pid]}")
      # Below a sudo, its monitor and the apt-get; below the apt-get, dpkg.
      [ "${commands[$pid]}" = apt-get ] && continue
    else
      recipe_tree+=("$pid")
    fi
    read -r -a below <<<"${children[$pid]:-}"
    queue+=("${below[@]}")
  done
}

# apt_at_work: whether an apt-get noted at the stop (apt_steps), or the sudo above it, still runs.
apt_at_work() {
  local step started
  for step in "${apt_steps[@]}"; do
    start_of "${step%:*}" && [ "$started" = "${step#*:}" ] && return 0
  done
  return 1
}

# lifeline_holders: sets holders to "PID (COMMAND)" of each process but this shell that holds the
# lifeline, which those of another account keep from this shell's sight.
lifeline_holders() {
  local fd pid line named=''
  holders=()
  for fd in /proc/[0-9]*/fd/*; do
    [ "$fd" -ef "/proc/$$/fd/$gone" ] || continue
    pid=${fd#/proc/}
    pid=${pid%%/*}
    # Each process once, though it holds the pipe more than once.
    [ "$pid" != $$ ] || continue
    [ "$pid" != "$named" ] || continue
    named=$pid
    read -r line 2>/dev/null <"/proc/$pid/stat" || continue
    line=${line%) *}
    holders+=("$pid (${line#*(})")
  done
}

# await_recipe_end WAITING: returns once every process of the recipe has ended (the lifeline's end);
# or, while apt is at work, once it is not; or a minute after that, or at once after a second stop
# (hurry), leaving running what the recipe left that keeps the lifeline, which the top shell names.
# After five seconds, the top shell says WAITING on standard error.
await_recipe_end() {
  local from=$SECONDS until=$((SECONDS + 60)) said='' lifeline=1 apt
  while :; do
    if apt_at_work; then apt=1 until=$((SECONDS + 60)); else apt=; fi
    [ -n "$lifeline" ] || [ -n "$apt" ] || return 0
    [ -n "$apt" ] || { [ -z "$hurry" ] && [ "$SECONDS" -lt "$until" ]; } || break
    if [ -z "$said" ] && [ $((SECONDS - from)) -ge 5 ] && [ "$top" -eq 1 ]; then
      say "$1 (a minute at most after apt's current step)"
      said=1
    fi
    if [ -n "$lifeline" ]; then
      read -r -t 1 -u "$gone"
      [ $? -gt 128 ] || lifeline=
    else
      sleep 1
    fi
  done
  [ "$top" -eq 1 ] || return 0
  local holders named
  lifeline_holders
  [ ${#holders[@]} -gt 0 ] || return 0
  named=$(printf '%s, ' "${holders[@]}")
  say "still running, left by the recipe: ${named%, }"
}

if ! open_lifeline; then
  cannot_run "open the pipe through which it awaits the recipe's processes, with $(ulimit -n) file descriptors allowed (ulimit -n)"
fi

# The one end of this shell, after the recipe has ended or on a signal: once the recipe has begun,
# the wait for every process of it (where a stop must not end make before them, or their files are
# to go back), the hand-back, and then the signal raised again or the recipe's status. A signal that
# comes while the end is under way is raised once it is done, and ends the wait at once but for
# apt's current step.
recipe=
began=
ended=1
stopped=
ending=
hurry=
apt_steps=()
end() {
  ending=1
  if [ -n "$began" ] && { [ -n "$stopped" ] || [ -n "$owner" ]; }; then
    if [ -n "$owner" ]; then
      await_recipe_end "root's files in the clone go back to its owner once the recipe's processes have ended"
    else
      await_recipe_end "waiting for the recipe's processes to end"
    fi
  fi
  give_back
  if [ -n "$stopped" ]; then
    trap - "$stopped"
    kill -s "$stopped" $$
  fi
  [ "$ended" -eq 0 ] || [ "$EUID" -eq 0 ] || [ "$top" -eq 0 ] || name_roots_files
  exit "$ended"
}
# shellcheck disable=SC2317 # run by the traps below
on_signal() {
  stopped=${stopped:-$1}
  if [ -n "$ending" ]; then
    hurry=1
    return 0
  fi
  # The apt-gets at work and the sudos above them are noted while the recipe's tree is whole: a
  # process whose parent ends goes to another parent at once. A TERM goes on to every process of
  # the recipe but those (recipe_processes). A nested shell passes nothing on: the TERM comes from
  # its top shell, which has reached every process of the recipe already. Once reaped, the recipe's
  # number may be another process's.
  if [ -n "$recipe" ]; then
    local recipe_tree
    recipe_processes "$recipe"
    [ "$1" != TERM ] || [ "$top" -eq 0 ] || kill -TERM "${recipe_tree[@]}" 2>/dev/null
  fi
  end
}
for signal in INT TERM HUP; do
  # shellcheck disable=SC2064 # the signal's name, now
  trap "on_signal $signal" "$signal"
done
# Before the recipe, what a root run cut off earlier left goes back; and what earlier versions of
# this shell kept of such runs goes.
if [ -n "$owner" ]; then
  rm -rf /var/lib/nuvari-build
  give_back
fi
# In the background, so that a signal is handled while the recipe runs; with the terminal's input
# and Ctrl+C's effect that a recipe of make's own would have.
NUVARI_CLONE_TOPS=${NUVARI_CLONE_TOPS:-} env --default-signal=INT,QUIT bash "$@" <&0 {gone}<&- &
recipe=$!
exec {alive}>&-
began=1
wait "$recipe"
ended=$?
recipe=
end
