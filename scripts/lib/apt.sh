# shellcheck shell=bash disable=SC2034,SC2154 # node_packages is for the parts, apt_lists apt-config's
# apt_ensure PKG...: one `apt-get install` of the Debian packages of PKG... that are not installed,
# run by scripts/install-deps.sh in its own foreground before any part starts. apt-get's output goes
# to make deps' own, whole and as it comes: apt's plan (with what it would remove), dpkg's lines and
# errors, and apt's E: lines. The package lists are updated first where this user's last update is
# missing or older than half a day (a Debian point release moves the archive's files, and stale lists
# then answer 404), and once more, with one more install, where that may mend the install: apt could
# not fetch a package's file from a network source, or could not locate a package while this run had
# not updated the lists (lists emptied, as container images leave them). Never where dpkg or a
# maintainer script failed, where the file is on a file: or cdrom: source (apt uses it where it lies,
# and its cache never holds it), or where apt's archives folder has no room for the files: no update
# mends those, and the error is shown once. apt-get never removes a package (--no-remove): where the
# install would need to, it stops before any change, and says how to go on.
#
# Another process that holds apt's or dpkg's lock (an unattended upgrade after a boot, a software
# updater, another make deps) is waited for until one deadline, NUVARI_APT_LOCK_SECONDS after make
# deps began: apt_lock_wait waits for the package lists' lock before apt-get update, and for dpkg's
# two locks and its archives folder's lock before apt-get install, saying once which process holds
# them (apt's own wait would say so every second). apt-get then takes the locks without waiting:
# where another process took one meanwhile, it fails with apt's words, "Could not get lock", and make
# deps waits again, for that process.
#
# A stop never cuts dpkg off. apt-get runs dpkg in passes (unpack, then configure, which runs the
# maintainer scripts), and lets dpkg finish only on SIGINT: while a pass runs, it notes an INT, lets
# dpkg finish, configures what dpkg unpacked and ends; it ignores HUP and QUIT then, and a TERM ends
# it at once, whereupon its pseudo-terminal hangs dpkg up. So a stop (INT, TERM, HUP, QUIT) of the
# shell that runs apt_ensure gives apt-get (or the sudo above it, which relays it) INT alone, waits
# until apt-get has ended, says what dpkg left unconfigured, and ends that shell by the stop's
# signal: nothing begins afterwards. An apt-get ended by one of those signals, whoever sent it, is
# such a stop; one ended by another (the OOM killer's KILL) is a failure. apt-get's input is never
# the terminal: a sudo whose input is the terminal would, with Debian's `Defaults use_pty`, put it in
# raw mode and turn a Ctrl+C typed there into an INT for apt-get alone.
. "$(dirname "${BASH_SOURCE[0]}")/node_binaries.sh"
apt_lists_minutes=720
# How long after make deps began it stops waiting for another process's apt: after a cloud
# machine's boot, the package lists' daily update and then an unattended upgrade take several
# minutes. Decimal, whatever zeros lead.
apt_lock_seconds=${NUVARI_APT_LOCK_SECONDS:-600}
if ! [[ $apt_lock_seconds =~ ^0*([0-9]{1,9})$ ]]; then
  echo "NUVARI_APT_LOCK_SECONDS is how many seconds (0 to 999999999) make deps waits for apt's lock," \
    "not '$apt_lock_seconds'" >&2
  return 1
fi
apt_lock_seconds=$((10#${BASH_REMATCH[1]}))
apt_deadline=$((EPOCHSECONDS + apt_lock_seconds))
# Debian's Node.js and npm, for the parts that run npm, unless the machine has an npm of its own on
# the PATH (a Node.js with npm bundled, which Debian's npm would clash with).
if command -v npm >/dev/null; then node_packages=(); else node_packages=(nodejs npm); fi
apt_build_folder=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build
# The package lists' lock, where apt's configuration (APT_CONFIG too) puts the lists; the locks an
# install takes: dpkg's two, in the folder of dpkg's status file, and that of the folder apt fetches
# packages into, taken by apt in this order.
eval "$(apt-config shell apt_lists Dir::State::lists/d apt_dpkg_status Dir::State::status/f apt_archives Dir::Cache::archives/d)"
apt_lists_locks=("${apt_lists%/}/lock")
apt_install_locks=("${apt_dpkg_status%/*}/lock-frontend" "${apt_dpkg_status%/*}/lock" "${apt_archives%/}/lock")
# What a stop says goes where make deps' errors go, also after a Ctrl+C has ended the reader of a
# pipe there (`make deps 2>&1 | tee log`) or a hang-up closed the terminal: nothing it says ends it.
exec {apt_said}>&2
apt_say() { echo "$*" 2>/dev/null 1>&"$apt_said"; }

apt_ensure() {
  local missing before sudo='' apt_pid='' apt_stopped='' signal status
  [ $# -gt 0 ] || return 0
  apt_missing missing "$@"
  [ ${#missing[@]} -gt 0 ] || return 0
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "missing Debian packages (run as root to install): ${missing[*]}" >&2; return 1; }
    sudo=sudo
  fi
  apt_stamp_ready || return 1
  for signal in INT TERM HUP QUIT; do
    # shellcheck disable=SC2064 # the signal's name, now
    trap "apt_stop $signal" "$signal"
  done
  before=$(apt_unconfigured)
  echo "installing: ${missing[*]}"
  apt_ensure_steps && status=0 || status=$?
  trap - INT TERM HUP QUIT
  return "$status"
}
# apt_ensure_steps: apt_ensure's update and install of its missing packages.
apt_ensure_steps() {
  local status removed simulation lists_updated=''
  if [ -z "$(find "$apt_updated" -mmin -"$apt_lists_minutes" 2>/dev/null)" ]; then
    apt_update || return
  fi
  apt_install "${missing[@]}" && return 0 || status=$?
  [ "$status" -eq 1 ] || return 1
  simulation=$(LC_ALL=C apt-get install -s -qq "${missing[@]}" 2>&1 </dev/null)
  mapfile -t removed < <(awk '$1 == "Remv" { print $2 }' <<<"$simulation")
  if [ ${#removed[@]} -gt 0 ]; then
    apt_say "make deps removes no package of this machine's, and apt would remove ${removed[*]} (above) to install what it asks for:" \
      "install ${missing[*]} yourself, or remove ${removed[*]}, and run make deps again"
    return 1
  fi
  if grep -q '^E: Unable to locate package ' <<<"$simulation"; then
    [ -z "$lists_updated" ] || return 1
    apt_say "apt could not locate every package (above): updating the package lists and trying once more"
  else
    apt_fetch_failed "${missing[@]}" || return 1
    apt_say "apt could not fetch every package (above): updating the package lists and trying once more"
  fi
  apt_update && apt_install "${missing[@]}"
}

# apt_fetch_failed PKG...: whether apt could not fetch a file of PKG... that an update may mend. apt
# fetches every package before dpkg begins: a file that it would still fetch (--print-uris names
# those that its cache lacks) is one that it could not, but for a file on a file: or cdrom: source,
# which apt uses where it lies and never copies into its cache. Where its archives folder has less
# room than those files take, the disk is full, which no update mends.
apt_fetch_failed() {
  local needed free
  needed=$(LC_ALL=C apt-get install --print-uris -qq "$@" 2>/dev/null </dev/null |
    awk '/^'\''/ && !/^'\''(file|cdrom|copy):/ { fetch = 1; bytes += $3 } END { if (fetch) print bytes + 0 }')
  [ -n "$needed" ] || return 1
  free=$(df -B1 --output=avail "$apt_archives" 2>/dev/null | tail -n 1)
  [ -z "$free" ] || [ "$free" -ge "$needed" ]
}

# apt_update and apt_install PKG...: apt-get's two steps, each once the locks it takes are free. An
# update that went through sets apt_ensure_steps' lists_updated. An install fails with 1 where
# apt-get did, and with 2 where that is the end of it: the wait for dpkg's locks ran out, apt-get was
# killed, or it ended without installing every package.
apt_update() {
  apt_get_free apt_lists_locks update -qq && touch "$apt_updated" && lists_updated=1
}
# dpkg's question on a configuration file that both the package and the machine's owner changed
# has no terminal to be asked on: the owner's file is kept, where the package's default does not
# say otherwise.
apt_install() {
  local left
  apt_get_free apt_install_locks install -y -q --no-install-recommends --no-remove \
    -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@" || return
  apt_missing left "$@"
  [ ${#left[@]} -gt 0 ] || return 0
  apt_say "apt-get ended without installing ${left[*]}"
  apt_left_unconfigured
  return 2
}

# apt_get_free LOCKS COMMAND ARG...: apt_get COMMAND ARG... once no other process holds a lock on the
# files of the array LOCKS, as many times as it fails saying that it could not get one of them, held
# by another process: one that took it after the wait, which then goes on, for the process that apt
# names too (found by it and the file's inode, where the kernel names another device for the lock
# than the file's and its mount's). Fails as apt_get does, and with 2 where the wait ran out.
apt_get_free() {
  local -n locks=$1
  local status holder='' lock refused
  shift
  while :; do
    apt_lock_wait ${holder:+-p "$holder"} "${locks[@]}" || return 2
    apt_get "$@" && return 0 || status=$?
    [ "$status" -eq 1 ] || return "$status"
    refused=''
    for lock in "${locks[@]}"; do
      [[ $apt_lock_refused =~ ^"$lock"(\.\ It\ is\ held\ by\ process\ ([0-9]+)|\.|\ |$) ]] || continue
      refused=1 holder=${BASH_REMATCH[2]}
      break
    done
    [ -n "$refused" ] || return 1
    # A lock apt could not get, but named no holder of: held by a process it cannot see (another
    # PID namespace's), or by none any more.
    [ -n "$holder" ] || apt_lock_holder "${locks[@]}" >/dev/null || return 1
  done
}

# apt_get COMMAND ARG...: apt-get through apt_ensure's $sudo, in the background so that a stop's
# trap runs while it works, with Ctrl+C's effect that it would have in the foreground; its messages
# in English, with no wait for dpkg's locks, which apt_lock_wait has waited for. Its standard error
# goes through apt_errors_copy; apt_lock_refused is what follows its "E: Could not get lock ".
apt_get() {
  local status signal errors copier refused
  refused=$(mktemp) || return 2
  exec {errors}> >(apt_errors_copy "$refused")
  copier=$!
  apt_hold_waiters
  # shellcheck disable=SC2086 # sudo, or no word as root
  (apt_release_waiters && exec 2>&"$errors" {errors}>&- && exec env --default-signal=INT $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get "$@" -o DPkg::Lock::Timeout=0 </dev/null) &
  apt_pid=$!
  exec {errors}>&-
  # A trap that ends the wait early leaves apt-get running, or unreaped: it is waited for again.
  while wait "$apt_pid" && status=0 || status=$?; kill -0 "$apt_pid" 2>/dev/null; do :; done
  apt_pid=''
  apt_release_waiters
  # Everything apt-get said has been copied once nothing holds its standard error any more.
  while wait "$copier"; kill -0 "$copier" 2>/dev/null; do :; done
  apt_lock_refused=$(head -n 1 "$refused")
  rm -f "$refused"
  [ "$status" -gt 128 ] && signal=$(kill -l "$status") || signal=''
  if [ -n "$apt_stopped" ] || [[ $signal =~ ^(INT|TERM|HUP|QUIT)$ ]]; then
    apt_left_unconfigured
    apt_end_by "${apt_stopped:-$signal}"
  elif [ -n "$signal" ]; then
    apt_say "apt-get $1 ended by SIG$signal"
    apt_left_unconfigured
    return 2
  fi
  [ "$status" -eq 0 ] || return 1
}

# apt_errors_copy FILE: copies its input, apt-get's standard error, to make deps' as it comes, line
# by line, and writes to FILE what follows each "E: Could not get lock " in it (the lock's file, and
# its holder where apt knows it). It ends with its input, whatever stops make deps meanwhile.
apt_errors_copy() {
  local line
  trap '' INT TERM HUP QUIT PIPE
  while IFS= read -r line || [ -n "$line" ]; do
    printf '%s\n' "$line" 2>/dev/null 1>&"$apt_said"
    [[ $line != "E: Could not get lock "* ]] || printf '%s\n' "${line#E: Could not get lock }" >>"$1"
  done
}

# apt_hold_waiters: tells each of make's shells that runs this one (scripts/make-shell.sh, which
# names itself in NUVARI_APT_WAITERS as PID:START:FD) that apt is at work, by holding open the pipe
# that it reads at its descriptor FD, opened through its /proc/PID/fd: a stopped make then waits for
# apt-get's end, and passes no TERM on to it. apt_release_waiters closes them again, in apt-get's
# process before it starts too, so that neither apt-get nor what dpkg starts holds them. Only a pipe
# of a process above this shell, told by its start time, and of this shell's own account, is held:
# no other account can change what that process's descriptor is between the look and the open. The
# process's /proc folder is this shell's working folder meanwhile, so that every look is at that
# process, whatever takes its number. An entry of another form, another process's (one left named in
# the environment from an earlier run, or another account's above `sudo -E`) or no pipe is passed
# over, and nothing else is opened.
apt_hold_waiters() {
  local waiter pid line fields fd above=' ' here=$PWD
  apt_at_work_fds=()
  # The processes above this shell, each as PID:START.
  pid=$BASHPID
  while [ "$pid" -gt 1 ] && read -r line 2>/dev/null <"/proc/$pid/stat"; do
    read -r -a fields <<<"${line##*) }"
    [ "$pid" = "$BASHPID" ] || above+="$pid:${fields[19]} "
    pid=${fields[1]}
  done
  for waiter in ${NUVARI_APT_WAITERS:-}; do
    [[ $waiter =~ ^([0-9]+):([0-9]+):([0-9]+)$ ]] && [[ $above == *" ${waiter%:*} "* ]] || continue
    cd "/proc/${BASH_REMATCH[1]}" 2>/dev/null || continue
    if apt_waiter_is_ours "${BASH_REMATCH[2]}" && [ -p "fd/${BASH_REMATCH[3]}" ]; then
      # Read and write, which never waits for a reader.
      { exec {fd}<>"fd/${BASH_REMATCH[3]}"; } 2>/dev/null && apt_at_work_fds+=("$fd")
    fi
    cd "$here" || return
  done
}
# apt_waiter_is_ours START: whether the process whose /proc folder is the working folder started at
# START and is of this shell's account, all of its user ids.
apt_waiter_is_ours() {
  local line fields key real effective saved filesystem
  read -r line 2>/dev/null <stat && read -r -a fields <<<"${line##*) }" && [ "${fields[19]}" = "$1" ] || return 1
  while read -r key real effective saved filesystem; do
    [ "$key" != Uid: ] || break
  done 2>/dev/null <status
  [ "$key" = Uid: ] && [ "$real:$effective:$saved:$filesystem" = "$EUID:$EUID:$EUID:$EUID" ]
}
apt_release_waiters() {
  local fd
  for fd in "${apt_at_work_fds[@]}"; do exec {fd}>&-; done
  apt_at_work_fds=()
}

# apt_stop SIGNAL: a stop's trap in apt_ensure's shell. With apt-get at work, that gets INT alone,
# and apt_get ends the shell by SIGNAL once it has ended; else the shell ends by SIGNAL at once.
# Another Ctrl+C meanwhile is answered with what goes on.
apt_stop() {
  trap '' INT TERM HUP QUIT PIPE
  [ -n "$apt_pid" ] || apt_end_by "$1"
  apt_stopped=$1
  kill -s INT "$apt_pid" 2>/dev/null
  apt_say "make deps stopped: waiting for apt to finish its current step, which dpkg must not be cut off in"
  trap 'apt_say "make deps stopped: dpkg is still at work in apt'\''s current step, and make deps ends once it has"' INT
}

# apt_end_by SIGNAL: ends this shell by SIGNAL, QUIT too, which bash itself ignores; with no core.
apt_end_by() {
  trap - "$1"
  ulimit -c 0
  exec env --default-signal="$1" kill -s "$1" "$BASHPID"
}

# apt_left_unconfigured: what dpkg holds unpacked but not configured that it did not before this
# apt-get, with how to configure it; that needs `apt-get -f install` where dpkg finds a dependency
# missing (as where apt stopped between its unpacking passes).
apt_left_unconfigured() {
  local left also=''
  left=$(apt_unconfigured | grep -vxF -e "$before" | paste -sd' ')
  [ -n "$left" ] || return 0
  LC_ALL=C dpkg --no-act --configure -a >/dev/null 2>&1 ||
    also=", then \`${sudo:+sudo }apt-get -f install\` installs what they lack"
  apt_say "apt-get ended before dpkg had configured what it unpacked ($left): \`${sudo:+sudo }dpkg --configure -a\` configures it$also"
}

# apt_unconfigured: the packages that dpkg holds unpacked but not configured, or half done, one a
# line (what dpkg --configure -a takes up).
apt_unconfigured() {
  dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' 2>/dev/null |
    awk '$1 ~ /^(unpacked|half-installed|half-configured|triggers-awaited|triggers-pending)$/ { print $2 }'
}

# apt_missing ARRAY PKG...: sets ARRAY to the packages of PKG... that are not installed, each once.
apt_missing() {
  local -n into=$1
  shift
  mapfile -t into < <(comm -23 <(printf '%s\n' "$@" | sort -u) \
    <(dpkg-query -W -f='${db:Status-Status} ${Package}\n' "$@" 2>/dev/null | awk '$1 == "installed" { print $2 }' | sort -u))
}

# apt_lock_wait [-p PID] LOCK...: waits while another process holds a lock on one of the files LOCK...
# (apt_lock_holder, -p too), until the deadline; says once who holds which (again when that
# changes), and when the wait runs out.
apt_lock_wait() {
  local held told=''
  while held=$(apt_lock_holder "$@"); do
    if [ "$EPOCHSECONDS" -ge "$apt_deadline" ]; then
      apt_say "${held/ is / is ${told:+still }}, $(apt_duration "$apt_lock_seconds") after make deps began:" \
        "run make deps again once it has ended (NUVARI_APT_LOCK_SECONDS sets the wait)"
      return 1
    fi
    [ "$held" = "$told" ] || apt_say "$held: waiting for it, $(apt_duration $((apt_deadline - EPOCHSECONDS))) at most"
    told=$held
    sleep 1
  done
}

# apt_lock_holder [-p PID] LOCK...: "LOCK is held by process PID (COMMAND)" of the first of the files
# LOCK... that a process holds a lock on, found by the file's inode and device, which lslocks shows
# to every account. lslocks has the device from the kernel, which names the file system's (that of
# its mount); stat names the same but on a btrfs subvolume or an overlay, where it names the
# subvolume's or the layer's: each counts. With -p, a lock of process PID (one that apt named) on a
# file of the same inode counts on any device.
apt_lock_holder() {
  local ids lock inode device pid=''
  [ "$1" != -p ] || { pid=pid:$2; shift 2; }
  ids=$(for lock; do
    inode=$(stat -c %i "$lock" 2>/dev/null) || continue
    for device in $(stat -c %Hd:%Ld "$lock") $(findmnt -n -o MAJ:MIN -T "$lock") $pid; do echo "$device $inode $lock"; done
  done)
  [ -n "$ids" ] || return 1
  lslocks --noheadings --raw --output PID,COMMAND,MAJ:MIN,INODE 2>/dev/null |
    awk -v ids="$ids" 'BEGIN { n = split(ids, line, "\n"); for (i = 1; i <= n; i++) { split(line[i], field, " "); device[i] = field[1]; inode[i] = field[2]; file[i] = substr(line[i], length(field[1] field[2]) + 3) } }
      { for (i = 1; i <= n; i++) if (!(i in holder) && inode[i] == $4 && (device[i] == $3 || device[i] == "pid:" $1)) holder[i] = "process " $1 " (" $2 ")" }
      END { for (i = 1; i <= n; i++) if (i in holder) { print file[i] " is held by " holder[i]; exit 0 } exit 1 }'
}

# apt_duration SECONDS: SECONDS as a person reads them ("45 s", "10 min", "9 min 58 s").
apt_duration() {
  local minutes=$(($1 / 60)) seconds=$(($1 % 60))
  [ "$minutes" -eq 0 ] && echo "$seconds s" && return
  [ "$seconds" -eq 0 ] && echo "$minutes min" || echo "$minutes min $seconds s"
}

# apt_stamp_ready: sets apt_updated, the time of this user's last update of the package lists, in
# the user's own cache folder; with no HOME, or one this user cannot write (a service account's
# /nonexistent), in the clone's build folder.
apt_stamp_ready() {
  local cache=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}} state
  if [ -n "$cache" ] && mkdir -p "$cache/nuvari" 2>/dev/null && [ -w "$cache/nuvari" ]; then
    state=$cache/nuvari
  else
    state=$apt_build_folder/apt
    mkdir -p "$state" || return 1
  fi
  apt_updated=$state/apt-updated
}
