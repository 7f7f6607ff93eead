#!/usr/bin/env bash
# make's shell (Makefile: SHELL, .SHELLFLAGS), as `give-back-to-owner.sh -c RECIPE`: runs RECIPE
# with bash, and sees that a stop of make ends all of it. A terminal's Ctrl+C or hang-up reaches
# every process of make's group; a TERM (a kill, a service manager's stop) reaches make alone, which
# passes it to this shell only: it is passed on to every process of the recipe, sub-makes and what
# they started included, and make ends once they have all ended (a minute at most).
#
# Run as root in a clone that another account owns (`sudo make test`), it then gives every file,
# folder and link that root made in the clone during the recipe (build/, node_modules/, the page's
# output) to the clone's owner, so that the owner's own `make` can write them again, however the
# recipe ends: passed, failed, or stopped by INT, TERM or HUP (the recipe's processes are awaited, a
# minute at most, the files given back, and the signal raised again). A run cut off before it gave
# its files back (a SIGKILL of this shell, a power cut, a process of the recipe that outlives the
# minute) leaves its record, and the next root run in the clone gives back what it made too. What
# does not reach the owner: what is mounted below the clone keeps its owners; and what of root's was
# born outside the run (and outside such an unfinished run, from its start until it ended), is no
# file, folder or link (a device node), or is a file with a link that may be outside the clone, stays
# root's, named on standard error. Where nothing could be given back, it says why before the recipe
# runs and refuses it, unless NUVARI_KEEP_ROOT_FILES=1 lets root's files stay root's. make starts it
# in the clone's folder, where the recipe starts.
#
# It guards against the clone's owner swapping folders for links while root walks, the clone itself
# among them, not against the owner's code: `sudo make` runs the clone's own Makefile, scripts, npm
# packages and tests as root. Its own commands are the system's, named by their place in Debian 12:
# the PATH that make passes on, which the recipe gets as it is, starts with the clone's
# build/node/tools/bin, a folder that this hand-back gives to the owner.
set -uo pipefail
# The account the files go back to: only as root in another account's clone.
owner=
if [ "$(/usr/bin/id -u)" -eq 0 ]; then
  owner=$(/usr/bin/stat -c %u:%g .) || exit 1
  [ "${owner%%:*}" -ne 0 ] || owner=
fi

# say TEXT: TEXT on standard error. A pipe whose reader has gone (`sudo make … 2>&1 | tee log`, the
# tee ended by the same Ctrl+C) fails the write instead of ending this shell; the recipe, started
# before, keeps SIGPIPE's default action.
say() {
  (
    trap '' PIPE
    echo "$1" >&2
  )
}

# root_alone FOLDER...: succeeds when each FOLDER is root's and written by root alone.
root_alone() {
  [ $# -eq 0 ] || /usr/bin/stat -c '%u %a' -- "$@" 2>/dev/null | while read -r uid mode; do
    [ "$uid" -eq 0 ] && (((8#$mode & 8#022) == 0)) || exit 1
  done
}

# The walk (lib/give_back_walk.pl, beside this script) starts from this shell's working folder, the
# clone's handle, and goes on from each folder's open handle: no step turns the clone into a path
# that is looked up again, so neither the clone nor a folder in it that the clone's owner swaps for a
# link meanwhile is followed (nor is any other link: each is given itself), and nothing outside the
# clone is given away. Each entry is checked and changed through one handle, so a file of another
# account stays that account's, whatever the owner renames or exchanges meanwhile. What the run made
# is told by its birth time: the walk gives only what was born since the file system's clock read at
# the recipe's start (`give_back_walk.pl --now`, an unnamed file's birth in the clone), or while an
# unfinished run in the clone went on (the records below), so a file or folder of root's that the
# owner moves into the clone stays root's; where the clone's file system
# keeps no birth time, or one that a rename may change (overlayfs), nothing can be given back. A file
# of the run's with other links goes back only once the walk has met them all in folders that only
# root may write. The kernel's protection of hard links (fs.protected_hardlinks) keeps the owner from
# linking a file of root's that they may not read and write; without it, such a file born during the
# run whose other name went meanwhile (an update replaces a file by a new one) would have one link,
# the clone's, and be given: there, nothing can be given back.
# It stays on the clone's file system: what root mounted below the clone (a bind mount of the
# machine's own folders, a tmpfs) is not the clone's. So it walks, in a mount namespace of its own, a
# bind mount of the working folder alone, where nothing mounted below it is seen; where the namespace
# is made but the bind mount refused, nothing can be given back. Where root may make no mount
# namespace (in some containers), it walks the clone itself only when each file system mounted on
# the one that holds the clone sits in folders of root's that root alone may change (any other may
# be below the clone, or its owner could move it there while root walks), and else nothing can be
# given back. A closed standard error ends no walk.
walker=${BASH_SOURCE[0]%/*}/lib/give_back_walk.pl

# walk_place: sets `walk_in` to where the walk leaves out what is mounted below the clone: the bind
# mount in a namespace of its own (`namespace`) or the clone itself (`here`); or `cannot` to why
# there is no such place.
walk_place() {
  # mount hands `.` to the kernel as it is, and the kernel takes it from the working folder, the
  # clone's handle; canonicalized (mount's default), it would become the folder's path, which the
  # kernel would look up again, following a link that the clone's owner put there meanwhile.
  /usr/bin/unshare --mount --propagation private /bin/sh -c '/bin/mount --no-canonicalize --bind . /tmp 2>/dev/null || exit 100' 2>/dev/null
  case $? in
    0) walk_in=namespace && return ;;
    100) cannot="this machine lets root make a mount namespace but not bind-mount the clone's folder in it" && return ;;
  esac
  # The mount that holds the working folder, from its handle, and the mounts on that mount, by their
  # ids: no name of the clone is compared with theirs, as the clone's owner may rename it meanwhile.
  local here clones='' field value mounts line id parent point folder above unsafe=()
  # Folders found to be root's and written by root alone.
  local -A safe=()
  exec {here}<.
  while read -r field value; do
    [ "$field" != mnt_id: ] || clones=$value
  done <"/proc/self/fdinfo/$here"
  exec {here}<&-
  if [ -z "$clones" ] || ! mapfile -t mounts </proc/self/mountinfo; then
    cannot="this machine lets root make no mount namespace to walk the clone alone, and its mounts cannot be read"
    return
  fi
  for line in "${mounts[@]}"; do
    read -r id parent _ _ point _ <<<"$line"
    [[ $parent == "$clones" && $id != "$clones" ]] || continue
    # Spaces and the like are octal escapes there.
    printf -v point '%b' "$point"
    above=()
    folder=$point
    while [ "$folder" != / ]; do
      folder=${folder%/*}
      folder=${folder:-/}
      [ -n "${safe[$folder]:-}" ] || above+=("$folder")
    done
    # Each folder above the mount point is root's and written by root alone, or the mount is unsafe.
    if root_alone "${above[@]}"; then
      for folder in "${above[@]}"; do safe[$folder]=1; done
    else
      unsafe+=("$point")
    fi
  done
  if [ ${#unsafe[@]} -eq 0 ]; then
    walk_in=here
  else
    cannot="${unsafe[*]} is mounted below it or where another account than root may move it below it, and this machine lets root make no mount namespace to walk the clone alone"
  fi
}

# check_give_back: sets `cannot` to why root's files in the clone cannot be given back now, or empties
# it; and `walk_in` as walk_place does.
check_give_back() {
  cannot=
  local protected
  if ! read -r protected 2>/dev/null </proc/sys/fs/protected_hardlinks || [ "$protected" != 1 ]; then
    cannot="this machine lets any account hard-link files it may not read and write (/proc/sys/fs/protected_hardlinks is not 1), so a file of root's from outside the clone could be in it"
    return
  fi
  walk_place
}

# Each root run in another account's clone is recorded, from before its recipe starts until its
# files are given back, in a folder of root's outside the clone that root alone may write, which
# survives a reboot and which the owner can neither write nor move: records/CLONE/SINCE-PID, CLONE the
# clone's key (`give_back_walk.pl --now`: its file system's own id, its inode and the inode's
# generation), SINCE the file system's clock as the recipe started; it holds the id of the boot it was
# made in. Its last change is when the run ended: the record's keeper (below) sets it. The record is
# locked on a handle that this shell, the keeper and every process of the recipe hold: it is free
# once they have all ended, however they ended. Each walk gives back what was born in this run, and in
# the window of each record of the clone, from its start until it ended (until now while it is
# locked), and then removes the records that were free, of runs cut off before they gave their files
# back; this shell removes its own once its walk has run and every process of its recipe has ended.
records=/var/lib/nuvari-build/root-runs
# record_run: makes the record, its handle `record` and its path `entry`; or sets `cannot` to why not.
record_run() {
  local folder=$records/$clone_key folders error
  # The folders above it, up to /, and itself, each root's and written by root alone.
  folders=("$folder")
  while [ -n "${folders[-1]%/*}" ]; do folders+=("${folders[-1]%/*}"); done
  if ! error=$( (umask 077 && /bin/mkdir -p -- "$folder") 2>&1) || ! root_alone "${folders[@]}" /; then
    cannot="$folder, where root records its run so that the next root run gives back what this one made if it is cut off, cannot be made or is not a folder that root alone may write, as each folder above it must be${error:+ ($error)}"
    return
  fi
  # Locked before it has its name, so that no other run's walk finds it free.
  entry=$folder/$since-$$
  if ! { exec {record}>"$folder/.new-$$"; } 2>/dev/null || ! /usr/bin/flock --nonblock "$record" \
    || ! /bin/cat /proc/sys/kernel/random/boot_id >&"$record" || ! /bin/mv -T -- "$folder/.new-$$" "$entry"; then
    cannot="root cannot make its record of the run in $folder, where it records its run so that the next root run gives back what this one made if it is cut off"
  fi
}

# Before the recipe: the file system's clock, which the walk gives back what was born since, and the
# clone's key; whether the files can be given back at all, and the run's record. Where nothing could
# be given back, the recipe does not run, unless the user lets root's files stay root's.
since='' clone_key='' cannot='' walk_in='' record='' entry=''
if [ -n "$owner" ]; then
  if clock=$(/usr/bin/perl "$walker" --now); then
    read -r since clone_key <<<"$clock"
    check_give_back
    [ -n "$cannot" ] || record_run
  else
    cannot=$clock
  fi
  if [ -n "$cannot" ]; then
    [ "${NUVARI_KEEP_ROOT_FILES:-}" = 1 ] || {
      say "root's files in the clone would stay root's: $cannot."
      say "Nothing was run. Run make as the clone's owner (uid ${owner%%:*}), or, to leave the files that root makes here root's, as root with NUVARI_KEEP_ROOT_FILES=1 (\`sudo make NUVARI_KEEP_ROOT_FILES=1 …\`)."
      exit 1
    }
    owner=
  fi
fi
give_back() {
  [ -n "$owner" ] || return 0
  check_give_back
  if [ -n "$cannot" ]; then
    say "root's files in the clone stay root's: $cannot"
    return
  fi
  local walked
  if [ "$walk_in" = namespace ]; then
    # shellcheck disable=SC2016 # that shell's own arguments
    /usr/bin/env --ignore-signal=PIPE /usr/bin/unshare --mount --propagation private /bin/sh -c \
      '/bin/mount --no-canonicalize --bind . /tmp || exit 100; cd /tmp && exec /usr/bin/perl "$@"' give-back "$walker" "$since" "$owner" "${entry%/*}"
    walked=$?
    [ "$walked" -ne 100 ] || say "root's files in the clone stay root's: this machine lets root make a mount namespace but not bind-mount the clone's folder in it"
  else
    /usr/bin/env --ignore-signal=PIPE /usr/bin/perl "$walker" "$since" "$owner" "${entry%/*}"
    walked=$?
  fi
  # The lifeline at its end: no process of the recipe is left to write as root.
  [ "$walked" -ne 0 ] || ! read -r -t 0 -u "$gone" || /bin/rm -f -- "$entry"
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
lifeline=$(/bin/mktemp -d) && /usr/bin/mkfifo "$lifeline/fifo" || exit 1
# shellcheck disable=SC2094 # both ends of the one pipe, the first open only until the others are
exec {either}<>"$lifeline/fifo" {alive}>"$lifeline/fifo" {gone}<"$lifeline/fifo" {either}<&-
/bin/rm -r "$lifeline"

# The record's keeper, in a session of its own, so that no signal to make's group or to the recipe
# reaches it: while any process of the recipe holds the lifeline, it sets the record's last change,
# every second, to two seconds ahead, the bound of a run cut off with its keeper (a power cut); once
# the lifeline has come to its end, to the file system's clock then, the run's end, after every file
# the run made. A process that closes what it inherited (a daemon, the command that sudo runs) is
# the run's only while another process of the run holds the lifeline.
# shellcheck disable=SC2016 # that shell's own arguments
if [ -n "$entry" ]; then
  /usr/bin/setsid /bin/bash -c 'cd / || exit
    while now=$EPOCHREALTIME; /usr/bin/touch -c -d "@$((${now%[.,]*} + 2)).${now#*[.,]}" -- "$1"; read -r -t 1 -u "$2"; [ $? -gt 128 ]; do :; done
    /usr/bin/touch -c -- "$1"' keep-record "$entry" "$gone" </dev/null >/dev/null 2>&1 {alive}>&- &
fi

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
    [ "$1" = TERM ] && [ "${MAKELEVEL:-1}" -le 1 ] && kill -TERM "${recipe_tree[@]}" 2>/dev/null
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
# In the background, so that a signal is handled while the recipe runs; with the terminal's input
# and Ctrl+C's effect that a recipe of make's own would have.
/usr/bin/env --default-signal=INT,QUIT /bin/bash "$@" <&0 {gone}<&- &
recipe=$!
exec {alive}>&-
wait "$recipe"
ended=$?
# Reaped, the recipe's number may be another process's now: a signal during the final walk passes
# nothing on to it.
recipe=
# The recipe's status is this shell's.
(exit "$ended")
