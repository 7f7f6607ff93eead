# shellcheck shell=bash disable=SC2034,SC2154 # node_packages is for the parts, apt_lists apt-config's
# apt_ensure PKG...: one `apt-get install` of the Debian packages of PKG... that are not installed,
# run by scripts/install-deps.sh in its own foreground before any part starts. apt-get's output goes
# to make deps' own, whole and as it comes: apt's plan (with what it would remove), dpkg's lines and
# errors, and apt's E: lines. The package lists are updated first where this user's last update is
# missing or older than half a day (a Debian point release moves the archive's files, and stale lists
# then answer 404), and once more, with one more install, where apt's own words on its error output
# say that an update may mend the install: it could not fetch a package's file ("Failed to fetch",
# "Hash Sum mismatch", "Temporary failure resolving", "Unable to fetch some archives"), or could not
# locate a package ("Unable to locate package") while this run had not updated the lists (lists
# emptied, as container images leave them). Never where dpkg, a maintainer script or a hook failed
# ("Sub-process ... returned an error code") or the disk had no room, whatever else it says and
# whatever a hook did to apt's archives folder: no update mends those, and the error is shown once.
# The lists count as updated only where `apt-get update` reached its sources. apt-get never removes a
# package (--no-remove): where the install would need to, it stops before any change, and says how
# to go on.
#
# Another process that holds apt's or dpkg's lock (an unattended upgrade after a boot, a software
# updater, another make deps, another container on the same /var/lib/dpkg) is waited for until one
# deadline, NUVARI_APT_LOCK_SECONDS after make deps began: apt_lock_wait waits for the package
# lists' lock before apt-get update, and for dpkg's two locks and its archives folder's lock before
# apt-get install, asking the kernel who holds them as apt does, and says once in the run which
# process holds them (apt's own wait would say so every second). apt-get then takes the locks
# without waiting: where another process took one meanwhile, it fails with apt's words, "Could not
# get lock", and make deps waits again, until the same deadline. apt-get never starts sooner than a
# second after the last one ended.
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
# The holder of a lock that make deps last said it waits for ("LOCK is held by ..."), and when the
# last apt-get ended (microseconds since the epoch).
apt_told=''
apt_last_end=''
# The wait of apt_lock_wait, perl's text for `perl -e "$apt_lock_look" DEADLINE SHELL LOCK...`: while a
# process holds a lock on one of the files LOCK... that keeps apt from taking its own, by the
# kernel's answer on the file itself to apt's own question (F_GETLK for a write lock over the whole
# file; the struct is 64-bit Linux's `struct flock`), until DEADLINE (seconds since the epoch). It
# writes the first file held and its holder, "LOCK<tab>PID<tab>NAME", at once and whenever they
# change: PID as the kernel gives it to this PID namespace (0 for a process outside it, as another
# container's; -1 for an open file description's lock, which names no process), NAME its
# /proc/PID/comm, empty where that cannot be read. A file that is not there, or that this account
# may not open, is left to apt-get, which says what it finds. It ends with 0 once none is held, 3 at
# DEADLINE while one is, and 2 once the shell SHELL ("PID:START", its start time as /proc/PID/stat
# has it) has ended. A lock is a file: a link, fifo or device at its name (where APT_CONFIG names a
# folder of the user's) is opened without following it, waiting for a writer or being a file, and
# left to apt-get. Only perl-base's modules: a minimal Debian root has no more.
# shellcheck disable=SC2016 # perl's variables, for perl
apt_lock_look='use strict; use warnings; use Fcntl qw(O_RDONLY O_NOFOLLOW O_NONBLOCK F_GETLK F_WRLCK F_UNLCK SEEK_SET);
my ($deadline, $shell, @locks) = @ARGV;
my ($shell_pid, $shell_start) = split /:/, $shell;
sub shell_there {
  open(my $stat, "<", "/proc/$shell_pid/stat") or return 0;
  my ($fields) = (<$stat> // "") =~ /.*\) (.*)/s or return 0;
  return ((split " ", $fields)[19] // "") eq $shell_start;
}
my $said = "";
while (shell_there()) {
  my $held;
  for my $lock (@locks) {
    sysopen(my $file, $lock, O_RDONLY | O_NOFOLLOW | O_NONBLOCK) or next;
    next unless -f $file;
    my $flock = pack("s s x4 q q l x4", F_WRLCK, SEEK_SET, 0, 0, 0);
    fcntl($file, F_GETLK, $flock) or die "$lock: F_GETLK: $!\n";
    my ($type, $pid) = (unpack("s s x4 q q l x4", $flock))[0, 4];
    next if $type == F_UNLCK;
    my $name = "";
    if ($pid > 0 && open(my $comm, "<", "/proc/$pid/comm")) { chomp($name = <$comm> // "") }
    $held = "$lock\t$pid\t$name";
    last;
  }
  exit 0 unless defined $held;
  if ($held ne $said) { syswrite(STDOUT, "$held\n") or exit 2; $said = $held }
  exit 3 if time >= $deadline;
  select(undef, undef, undef, 1);
}
exit 2;'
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
  local status removed mends lists_updated=''
  if [ -z "$(find "$apt_updated" -mmin -"$apt_lists_minutes" 2>/dev/null)" ]; then
    apt_update || return
  fi
  apt_install "${missing[@]}" && return 0 || status=$?
  [ "$status" -eq 1 ] || return 1
  if grep -qx 'E: Packages need to be removed but remove is disabled.' <<<"$apt_words"; then
    mapfile -t removed < <(LC_ALL=C apt-get install -s -qq "${missing[@]}" 2>/dev/null </dev/null | awk '$1 == "Remv" { print $2 }')
    [ ${#removed[@]} -gt 0 ] || return 1
    apt_say "make deps removes no package of this machine's, and apt would remove ${removed[*]} (above) to install what it asks for:" \
      "install ${missing[*]} yourself, or remove ${removed[*]}, and run make deps again"
    return 1
  fi
  mends=$(apt_update_mends) || return 1
  apt_say "apt could not $mends every package (above): updating the package lists and trying once more"
  apt_update && apt_install "${missing[@]}"
}

# apt_update_mends: "fetch" or "locate" where apt's words on the error output of the apt-get that
# failed (apt_words) say that an update of the package lists may mend the install: it could not
# fetch a package's file, or locate a package while this run had not updated the lists. Fails where
# dpkg, a maintainer script or a hook failed, or the disk had no room, whatever else apt says.
apt_update_mends() {
  ! grep -qE "^E: Sub-process |^dpkg: error processing |No space left on device|^E: You don't have enough free space" <<<"$apt_words" || return 1
  if grep -qE '^E: (Failed to fetch |Unable to fetch some archives)|Hash Sum mismatch|Temporary failure resolving' <<<"$apt_words"; then
    echo fetch
  elif [ -z "$lists_updated" ] && grep -q '^E: Unable to locate package ' <<<"$apt_words"; then
    echo locate
  else
    return 1
  fi
}

# apt_update and apt_install PKG...: apt-get's two steps, each once the locks it takes are free. An
# update that reached its sources (no index it could not fetch: apt's "Failed to fetch" and "Some
# index files failed to download", which it may end with 0 after) touches the time of the last
# update and sets apt_ensure_steps' lists_updated. An install fails with 1 where apt-get did, and with
# 2 where that is the end of it: the deadline came while a lock was held, apt-get was killed, or it
# ended without installing every package.
apt_update() {
  apt_get_free apt_lists_locks update -qq || return
  grep -qE '^[EW]: (Failed to fetch |Some index files failed to download)' <<<"$apt_words" && return 0
  touch "$apt_updated" && lists_updated=1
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
# files of the array LOCKS (apt_lock_wait), and again as often as it fails saying that it could not
# get a lock (another process took it after the wait), until the deadline. Fails as apt_get does,
# and with 2 where the deadline came first.
apt_get_free() {
  local -n locks=$1
  local status refused=''
  shift
  while :; do
    apt_lock_wait "${locks[@]}" || return 2
    if [ -n "$refused" ] && [ "$EPOCHSECONDS" -ge "$apt_deadline" ]; then
      apt_say "apt-get could not get its lock (above), $(apt_duration "$apt_lock_seconds") after make deps began:" \
        "run make deps again once the process that holds it has ended (NUVARI_APT_LOCK_SECONDS sets the wait)"
      return 2
    fi
    apt_get "$@" && return 0 || status=$?
    [ "$status" -eq 1 ] || return "$status"
    grep -q '^E: Could not get lock ' <<<"$apt_words" || return 1
    # Where make deps could not look, apt's refusal is the end of it.
    [ -z "$apt_lock_unseen" ] || return 1
    refused=1
  done
}

# apt_lock_wait LOCK...: waits while another process holds a lock on one of the files LOCK..., by
# the kernel's answer on each file (apt_lock_look, through apt_ensure's $sudo: as the account that
# apt-get runs as, which may open the files), until the deadline; says who holds which, once in make
# deps' run (again when that changes), and, when the deadline comes, that it is still held, with
# how to go on. Where it cannot look (a sudo that may not run perl), it says so, sets
# apt_lock_unseen and leaves the locks to apt-get.
apt_lock_wait() {
  local lock pid name held_lock holder held='' status stat shell
  apt_lock_unseen=''
  read -r stat <"/proc/$BASHPID/stat" && read -r -a stat <<<"${stat##*) }" && shell=$BASHPID:${stat[19]}
  while IFS=$'\t' read -r lock pid name; do
    case $pid in
      0) holder="a process outside this system's sight (another container's)" ;;
      -1) holder="an open file description, which the kernel names no process of" ;;
      *) holder="process $pid${name:+ ($name)}" ;;
    esac
    held_lock=$lock held="$lock is held by $holder"
    if [ "$held" = "$apt_told" ] || [ "$EPOCHSECONDS" -ge "$apt_deadline" ]; then continue; fi
    apt_say "$held: waiting for it, $(apt_duration $((apt_deadline - EPOCHSECONDS))) at most"
    apt_told=$held
  done < <(exec ${sudo:+"$sudo"} perl -e "$apt_lock_look" "$apt_deadline" "$shell" "$@" </dev/null)
  wait "$!" && return 0 || status=$?
  if [ "$status" -eq 3 ]; then
    [ "$held" != "$apt_told" ] || held="$held_lock is still held by $holder"
    apt_say "$held, $(apt_duration "$apt_lock_seconds") after make deps began:" \
      "run make deps again once it has ended (NUVARI_APT_LOCK_SECONDS sets the wait)"
    return 1
  fi
  apt_say "make deps could not look at apt's locks (above): apt-get takes them as it finds them"
  apt_lock_unseen=1
}

# apt_get COMMAND ARG...: apt-get through apt_ensure's $sudo, a second after the last one ended at
# the soonest, in the background so that a stop's trap runs while it works, with Ctrl+C's effect
# that it would have in the foreground; its messages in English, with no wait for dpkg's locks,
# which apt_lock_wait has waited for. Its standard error goes through apt_errors_copy, and
# apt_words is what it wrote there. apt-get's end is its exit: it writes its E: lines before, and
# what a maintainer script left running and holding that output (dpkg's own where Dpkg::Use-Pty is
# off) holds nothing of make deps.
apt_get() {
  local status signal errors copier words marker wait
  wait=$((${apt_last_end:-0} + 1000000 - ${EPOCHREALTIME//[!0-9]/}))
  [ "$wait" -le 0 ] || sleep "$((wait / 1000000)).$(printf %06d $((wait % 1000000)))"
  words=$(mktemp) || return 2
  marker="apt-get $BASHPID ended ${EPOCHREALTIME//[!0-9]/}$SRANDOM"
  exec {errors}> >(apt_errors_copy "$words" "$marker")
  copier=$!
  apt_hold_waiters
  # shellcheck disable=SC2086 # sudo, or no word as root
  (apt_release_waiters && exec 2>&"$errors" {errors}>&- && exec env --default-signal=INT $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get "$@" -o DPkg::Lock::Timeout=0 </dev/null) &
  apt_pid=$!
  # A trap that ends the wait early leaves apt-get running, or unreaped: it is waited for again.
  while wait "$apt_pid" && status=0 || status=$?; kill -0 "$apt_pid" 2>/dev/null; do :; done
  apt_pid=''
  apt_last_end=${EPOCHREALTIME//[!0-9]/}
  apt_release_waiters
  # All that apt-get wrote is ahead of the marker, which ends the copy.
  (trap '' PIPE && printf '%s\n' "$marker" >&"$errors") 2>/dev/null
  exec {errors}>&-
  while wait "$copier"; kill -0 "$copier" 2>/dev/null; do :; done
  apt_words=$(<"$words")
  rm -f "$words"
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

# apt_errors_copy FILE MARKER: copies its input, apt-get's standard error, to make deps' as it comes,
# line by line, and to FILE, until MARKER ends a line (what came before it on that line is copied
# too). It ends there, whatever stops make deps meanwhile.
apt_errors_copy() {
  local line ended=''
  trap '' INT TERM HUP QUIT PIPE
  while IFS= read -r line || [ -n "$line" ]; do
    [[ $line != *"$2" ]] || { ended=1 && line=${line%"$2"}; }
    if [ -z "$ended" ] || [ -n "$line" ]; then
      printf '%s\n' "$line" 2>/dev/null 1>&"$apt_said"
      printf '%s\n' "$line" >>"$1"
    fi
    [ -z "$ended" ] || break
  done
}

# apt_hold_waiters: tells each of make's shells that runs this one (scripts/make-shell.sh, which
# names itself in NUVARI_APT_WAITERS as PID:START:FD) that apt is at work, by holding open the pipe
# that it reads at its descriptor FD, opened through its /proc/PID/fd: a stopped make then waits for
# apt-get's end, and passes no TERM on to it. apt_release_waiters closes them again, in apt-get's
# process before it starts too, so that neither apt-get nor what dpkg starts holds them. Only a pipe
# of a process above this shell, told by its start time, and of this shell's own account, is held,
# and only a pipe without a name (a fifo, which a descriptor opened only for its path may name, is
# none of make's shells'): no other account can change what that process's descriptor is between
# the look and the open. The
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
    if apt_waiter_is_ours "${BASH_REMATCH[2]}" && [[ $(readlink "fd/${BASH_REMATCH[3]}" 2>/dev/null) == pipe:\[*\] ]]; then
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
