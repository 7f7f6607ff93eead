#!/usr/bin/env bash
# make's shell (Makefile: SHELL, .SHELLFLAGS), as `give-back-to-owner.sh -c RECIPE`: runs RECIPE
# with bash, and sees that a stop of make ends all of it. A terminal's Ctrl+C or hang-up reaches
# every process of make's group; a TERM (a kill, a service manager's stop) reaches make alone, which
# passes it to this shell only: it is passed on to every process of the recipe, sub-makes and what
# they started included, and make ends once they have all ended (a minute at most).
#
# As root in another account's clone, make runs that account's code as root, so, as git does for
# its own configuration, it works there only for the owner: where sudo says the owner ran it
# (SUDO_UID), or the user agrees with NUVARI_TRUST_CLONE_OWNER=1 (a make variable, which make passes
# to every recipe). Otherwise it refuses the recipe, saying whose clone it is and how to go on: a
# guard against a mistake, not against the owner, whose Makefile make has read already. For the
# owner, each recipe of the top make gives every file, folder and link of root's in the clone to
# them (lib/give_back_walk.pl): before it starts, what a run cut off earlier left, and once it has
# ended, however it ended: passed, failed, or stopped by INT, TERM or HUP (once the recipe's
# processes have ended, a minute at most; the signal is then raised again). Another account's top
# make refuses its recipe where files of root's in build/ or a node_modules, which a cut-off root run
# left, would have it fail on a write deep inside cmake or npm, and says how to have them back. make
# starts this shell in the clone's folder, where the recipe starts.
set -uo pipefail

# say TEXT: TEXT on standard error. A pipe whose reader has gone (`sudo make … 2>&1 | tee log`, the
# tee ended by the same Ctrl+C) fails the write instead of ending this shell; the recipe, started
# before, keeps SIGPIPE's default action.
say() { (trap '' PIPE && echo "$1" >&2); }

# The account the files go back to: only as root in another account's clone, for its owner.
owner=
top=$((${MAKELEVEL:-1} <= 1))
if [ "$EUID" -eq 0 ]; then
  owner=$(stat -c %u:%g .) || exit 1
  uid=${owner%%:*}
  if [ "$uid" -eq 0 ]; then
    owner=
  elif [ "${SUDO_UID:-}" != "$uid" ] && [ "${NUVARI_TRUST_CLONE_OWNER:-}" != 1 ]; then
    name=$(id -nu "$uid" 2>/dev/null) || name="uid $uid"
    say "This clone is $name's (uid $uid): as root, make would run its code (the Makefile, scripts, npm packages and tests) as root, which it does only for the clone's owner. Nothing was run."
    say "Run make as $name: only make deps' apt step needs root, and it asks sudo for it. Or, if you would trust $name with root, \`sudo make NUVARI_TRUST_CLONE_OWNER=1 …\`: root's files in the clone then go to $name as each recipe ends."
    exit 1
  fi
elif [ "$top" -eq 1 ]; then
  shopt -s nullglob
  places=(build */node_modules)
  shopt -u nullglob
  found=$(find "${places[@]}" -xdev -user 0 -print -quit 2>/dev/null)
  if [ -n "$found" ]; then
    say "$found is root's, and the build would fail to write there: a root run in this clone (\`sudo make …\`) was cut off before it gave its files back. Nothing was run."
    say "Any \`sudo make …\` in this clone gives them back before its first recipe (\`sudo make deps\`, for one), and then make works again."
    exit 1
  fi
fi

# A sub-make's recipes run inside one of the top make's, which gives their files back.
[ "$top" -eq 1 ] || owner=
# give_back: root's files in the clone to the owner; a message that meets a pipe whose reader has
# gone ends no walk.
give_back() {
  [ -z "$owner" ] || env --ignore-signal=PIPE perl "${BASH_SOURCE[0]%/*}/lib/give_back_walk.pl" "$owner"
}

# recipe_processes PID: sets recipe_tree to PID and every process below it now, from the kernel's
# process table, but an apt-get, what it started (dpkg) and the sudo above it, and succeeds when it
# left such an apt-get out. The shell that started the apt-get passes a stop on to it as apt-get needs
# it (scripts/lib/apt.sh): with INT, on which it lets dpkg finish its current step; a TERM would end
# apt-get at once, and its pseudo-terminal would hang up dpkg in the middle of its work, leaving the
# machine's packages half installed.
recipe_processes() {
  local -A children=() parents=() commands=() sudo_of_apt=()
  local stat line fields pid up below apt=1
  for stat in /proc/[0-9]*/stat; do
    read -r line 2>/dev/null <"$stat" || continue
    # The command's name, in parentheses, may hold anything: the parent is the second field after it.
    read -r -a fields <<<"${line##*) }"
    pid=${stat#/proc/}
    pid=${pid%/stat}
    parents[$pid]=${fields[1]}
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
  local queue=("$1")
  while [ ${#queue[@]} -gt 0 ]; do
    pid=${queue[0]}
    queue=("${queue[@]:1}")
    if [ "${commands[$pid]:-}" = apt-get ] || [ -n "${sudo_of_apt[$pid]:-}" ]; then
      apt=0
      continue
    fi
    read -r -a below <<<"${children[$pid]:-}"
    queue+=("${below[@]}")
    recipe_tree+=("$pid")
  done
  return "$apt"
}

# A pipe whose writing end every process of the recipe inherits (and this shell does not keep): its
# reading end comes to its end once they have all gone, those that outlived the recipe's shell too.
lifeline=$(mktemp -d) && mkfifo "$lifeline/fifo" || exit 1
# shellcheck disable=SC2094 # both ends of the one pipe, the first open only until the others are
exec {either}<>"$lifeline/fifo" {alive}>"$lifeline/fifo" {gone}<"$lifeline/fifo" {either}<&-
rm -r "$lifeline"

# A TERM is passed on to the whole recipe (see the top), but an apt-get and the sudo above it
# (recipe_processes). This shell ends, and the files are given back, once every process of the recipe
# has ended, or a minute later (a process that left the recipe's tree and outlives the signal keeps
# the pipe); while an apt-get of the recipe finishes its current step, that minute does not pass.
recipe=
on_signal() {
  if [ -n "$recipe" ]; then
    local recipe_tree until
    recipe_processes "$recipe"
    # A sub-make's shell (make's level, which make gives its recipes, above 1) passes nothing on: the
    # TERM comes from the top make's shell, which has reached every process of the recipe already.
    [ "$1" = TERM ] && [ "$top" -eq 1 ] && kill -TERM "${recipe_tree[@]}" 2>/dev/null
    read -r -t 5 -u "$gone"
    if [ $? -gt 128 ]; then
      if [ -n "$owner" ]; then
        say "root's files in the clone go back to its owner once the recipe's processes have ended (a minute at most after apt's current step)"
      else
        say "waiting for the recipe's processes to end (a minute at most after apt's current step)"
      fi
      until=$((SECONDS + 55))
      while read -r -t 1 -u "$gone"; [ $? -gt 128 ] && [ "$SECONDS" -lt "$until" ]; do
        ! recipe_processes "$recipe" || until=$((SECONDS + 55))
      done
    fi
  fi
  give_back
  trap - "$1" EXIT
  kill -s "$1" $$
}
trap give_back EXIT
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
env --default-signal=INT,QUIT bash "$@" <&0 {gone}<&- &
recipe=$!
exec {alive}>&-
wait "$recipe"
ended=$?
# Reaped, the recipe's number may be another process's now: a signal during the final walk passes
# nothing on to it.
recipe=
# The recipe's status is this shell's.
(exit "$ended")
