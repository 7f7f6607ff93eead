# apt_ensure PKG...: installs the Debian packages that are not installed yet. The parts of
# scripts/deps/ run side by side: the installation holds a lock, and what another part installed
# meanwhile is not asked for again. The package lists are updated when something is missing and this
# user's last update is older than half a day (a Debian point release moves the archive's files, and
# stale lists then answer 404), and once more when an install fails. A lock of apt's that another
# process holds is waited for (apt_get), by every apt-get of every part until one deadline, and so is
# the installation's own lock while another make deps of this user holds it (apt_lock_take).
#
# A stop never cuts dpkg off. apt-get runs dpkg in passes (unpack, then configure, which runs the
# maintainer scripts and triggers), and lets dpkg finish only on SIGINT: while a pass runs, it notes
# an INT, waits for dpkg, configures what dpkg unpacked and then ends; it ignores HUP and QUIT then,
# and a TERM ends it at once, whereupon its pseudo-terminal hangs up dpkg, the leader of the session
# on it, in the middle of its work. Between two passes an INT or a HUP ends it at once, leaving what
# it unpacked unconfigured, as apt's own Ctrl+C does; so does an INT during an unpacking pass once the
# pass has ended, when another unpacking pass would follow. So whatever stop (INT, TERM, HUP) reaches
# the shell that runs apt-get, it passes on to apt-get, or to the sudo above it, which relays it, as
# INT alone, before it says anything, and waits for apt to finish its current step, however long that
# lasts; then it says what apt left unconfigured, and ends by that stop (apt_stop). An apt-get that
# ended by one of those signals, or says that it was interrupted, was stopped as well, whatever
# stopped it: it is never tried again, and its shell ends the same way. One ended by any other signal
# (the OOM killer's KILL, a crash's ABRT or SEGV) failed: that is said, with what it left
# unconfigured, and it is not tried again either. apt-get's input is never the terminal: a sudo
# that held the terminal as its input would, with Debian's `Defaults use_pty`, put it in raw mode and
# turn a Ctrl+C typed there into an INT for apt-get alone. Nothing below apt-get is signalled, and
# nothing apt-get starts carries the run's mark (NUVARI_DEPS_RUN): a daemon that a maintainer script
# starts is no part of make deps. Nothing the stop says can end it: make's output may be a pipe whose
# reader the same stop ended (`make deps 2>&1 | tee log`), or a terminal that a hang-up closed. The
# shell that called apt_ensure or npm_ensure ends by a stop once its current command has ended
# (apt_ensure_stops, apt_stopped): no apt step starts after a stop, nor once the make deps it is part
# of is being stopped (NUVARI_DEPS_STOPPED, apt_lock_take).
. "$(dirname "${BASH_SOURCE[0]}")/node_binaries.sh"
apt_lists_minutes=720
# How long after `make deps` began its parts stop waiting for apt's locks that another process
# holds: after a cloud machine's boot, the package lists' daily update and then an unattended
# upgrade take several minutes. Decimal, whatever zeros lead.
apt_lock_seconds=${NUVARI_APT_LOCK_SECONDS:-600}
if ! [[ $apt_lock_seconds =~ ^0*([0-9]{1,9})$ ]]; then
  echo "NUVARI_APT_LOCK_SECONDS is how many seconds (0 to 999999999) make deps waits for apt's lock," \
    "not '$apt_lock_seconds'" >&2
  return 1
fi
apt_lock_seconds=$((10#${BASH_REMATCH[1]}))
# When every wait for apt's locks ends, in seconds since 1970: fixed by scripts/install-deps.sh
# before its parts start, which inherit it, or else when this file is first sourced.
if [ -z "${NUVARI_APT_LOCK_DEADLINE:-}" ]; then
  export NUVARI_APT_LOCK_DEADLINE=$((EPOCHSECONDS + apt_lock_seconds))
elif ! [[ $NUVARI_APT_LOCK_DEADLINE =~ ^[0-9]{1,12}$ ]]; then
  echo "NUVARI_APT_LOCK_DEADLINE is the time, in seconds since 1970, when make deps stops waiting for apt's lock," \
    "not '$NUVARI_APT_LOCK_DEADLINE'" >&2
  return 1
fi
# Which make deps this is, the same in each of its parts: fixed by scripts/install-deps.sh like the
# deadline, or else when this file is first sourced.
export NUVARI_DEPS_RUN=${NUVARI_DEPS_RUN:-$$.$EPOCHREALTIME}
# How often a wait for apt's lock says how long it has lasted.
apt_lock_report_seconds=30
# apt_get's exit code for a failure that trying again would not mend: the wait for a lock has run
# out, or apt-get was killed.
apt_no_retry=75
apt_lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
apt_build_folder=$(dirname "$(dirname "$apt_lib")")/build
apt_ensure() {
  local missing
  apt_missing missing "$@"
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
    echo "missing Debian packages (run as root to install): ${missing[*]}" >&2
    return 1
  fi
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo=sudo
  apt_state_ready || return 1
  apt_ensure_stops
  (
    for signal in INT TERM HUP; do
      # shellcheck disable=SC2064 # the signal's name, now
      trap "apt_stop $signal" "$signal"
    done
    apt_lock_take || exit 1
    apt_missing missing "${missing[@]}"
    [ ${#missing[@]} -eq 0 ] && exit 0
    echo "installing: ${missing[*]}"
    if [ -z "$(find "$apt_updated" -mmin -"$apt_lists_minutes" 2>/dev/null)" ]; then
      apt_update || exit 1
    fi
    apt_install "${missing[@]}" && exit 0
    [ $? -ne "$apt_no_retry" ] || exit 1
    echo "apt-get install failed: updating the package lists and trying once more" >&2
    apt_update && apt_install "${missing[@]}"
  ) 9>"$apt_lock" && return 0
  apt_stopped $?
}

# apt_stopped STATUS: STATUS, the status of a shell of apt_ensure or npm_ensure that holds the lock,
# as this shell's: when a signal ended that shell (a stop), it ends this one too, before anything
# else begins; otherwise it returns STATUS.
apt_stopped() {
  [ "$1" -gt 128 ] || return "$1"
  trap - "$(kill -l "$1")"
  kill -s "$(kill -l "$1")" "$BASHPID"
}

# apt_ensure_stops: from here on, a stop (INT, TERM, HUP) of the calling shell, a part of make deps,
# ends it by the same signal once its current command has ended, instead of when that command has
# ended and the next has begun (as bash does with INT by itself) or at once, leaving the command
# running (as it does with TERM and HUP): the next apt_ensure is never begun, and an apt-get at work
# is waited for.
apt_ensure_stops() {
  local signal
  for signal in INT TERM HUP; do
    # shellcheck disable=SC2064 # the signal's name, now
    trap "trap - $signal; kill -s $signal \$BASHPID" "$signal"
  done
}

# apt_stop SIGNAL: apt_ensure's stop, in the subshell that holds its lock, whose only jobs are the
# apt-get at work, if one is (or the sudo above it, which relays what it gets), and the display of its
# progress, which ends at once: apt-get gets INT first, as said at the top, and is waited for; a
# further Ctrl+C meanwhile is answered with what is going on. Then, whatever ended apt-get, what it
# left unconfigured is said (apt_left_unconfigured), and the subshell ends by SIGNAL; the stop may
# have reached apt-get alone, so first, while it holds the lock, it stops the make deps it is part
# of, unless that is stopping already or gone: it names SIGNAL in NUVARI_DEPS_STOPPED, which no
# other part then takes the lock past (apt_lock_take), and sends it to install-deps.sh
# (NUVARI_DEPS_PID). No step of it fails it, though a part runs with `set -e`.
apt_stop() {
  local running interrupted still="make deps stopped: dpkg is still at work in apt's current step, which make deps waits for; cut off, dpkg would leave packages half installed"
  set +e
  trap '' INT TERM HUP
  # apt-get, if it is still at work when the stop comes: the display of its progress ends first.
  running=$(jobs -pr)
  apt_progress_end TERM
  running=$(grep -vx "${progress_pid:-}" <<<"$running")
  if [ -n "$running" ]; then
    kill -s INT "$running" 2>/dev/null
    # Each INT handled ends a wait early, and it is waited for again: bash tells an apt-get that has
    # been waited for how it ended, again. Answered from before the line below, which a Ctrl+C may
    # follow at once.
    trap 'interrupted=1; apt_say "$still"' INT
    apt_say "make deps stopped: waiting for apt to finish its current step, which dpkg must not be cut off in"
    while
      interrupted=''
      wait "$running"
      [ -n "$interrupted" ]
    do :; done
    trap '' INT
  fi
  wait
  apt_left_unconfigured
  rm -f "${errors:-}" "${progress:-}"
  if [ -n "${NUVARI_DEPS_STOPPED:-}" ] && [ ! -e "$NUVARI_DEPS_STOPPED" ] && echo "$1" 2>/dev/null >"$NUVARI_DEPS_STOPPED"; then
    kill -s "$1" "$NUVARI_DEPS_PID"
  fi
  trap - "$1"
  kill -s "$1" "$BASHPID"
}

# apt_progress_end SIGNAL: sends SIGNAL to apt_get's display of apt-get's progress, while it runs
# (USR1: apt-get has ended; TERM: a stop), which ends on it. A job that bash lists as running has not
# been reaped: the process number is still the display's. Its caller waits for it with a `wait` for
# every job: bash, in a trap that ended a `wait`, may miss that a job it names has ended.
apt_progress_end() {
  [[ " $(jobs -pr | tr '\n' ' ') " != *" ${progress_pid:-none} "* ]] || kill -s "$1" "$progress_pid" 2>/dev/null || :
}

# apt_left_unconfigured: after the last apt-get of apt_get, if it ran dpkg (its progress says so),
# says what dpkg holds unpacked but not configured, and how to configure it. It names what dpkg did
# not hold so before that apt-get (apt_dpkg_before) only where both reads were whole and no other
# process (an unattended upgrade) holds dpkg's lock after; else, unless dpkg holds nothing so, it
# says that `dpkg --configure -a` may be needed once no other process holds the lock.
apt_left_unconfigured() {
  local after read='' left admin=${DPKG_ADMINDIR:-/var/lib/dpkg}
  [ -n "${progress:-}" ] && grep -q 'pmstatus:' "$progress" 2>/dev/null || return 0
  after=$(apt_unconfigured) && read=1
  if [ -n "$read" ] && [ -n "${apt_dpkg_known:-}" ] &&
    ! apt_lock_holder "$admin/lock-frontend" >/dev/null && ! apt_lock_holder "$admin/lock" >/dev/null; then
    left=$(awk -v before="$apt_dpkg_before" '
      BEGIN { n = split(before, had, "\n"); for (i = 1; i <= n; i++) was[had[i]] = 1 }
      !($0 in was) { printf "%s%s", sep, $0; sep = ", " }' <<<"$after")
    [ -z "$left" ] || apt_say "apt-get ended before dpkg had configured what it unpacked ($left): \`${sudo:+sudo }dpkg --configure -a\` configures it"
  elif [ -z "$read" ] || [ -n "$after" ]; then
    apt_say "apt-get ended, and dpkg may have left packages unconfigured: once no other process holds dpkg's lock, \`${sudo:+sudo }dpkg --configure -a\` configures them"
  fi
}

# apt_state_ready: sets apt_lock and apt_updated, the lock and the time of the last update, which
# are this user's, in the user's own cache folder: no other account can hold the lock there, nor
# plant a link that the lock's opening would truncate. With no HOME, or one this user cannot write
# (a service account's /nonexistent), they are in the clone's build folder, where no account but the clone's
# owner, whose scripts these are, can write.
apt_state_ready() {
  local cache=${XDG_CACHE_HOME:-${HOME:+$HOME/.cache}} state
  if [ -n "$cache" ] && mkdir -p "$cache/nuvari" 2>/dev/null && [ -w "$cache/nuvari" ]; then
    state=$cache/nuvari
  else
    state=$apt_build_folder/apt
    mkdir -p "$state" || return 1
  fi
  apt_lock=$state/apt.lock
  apt_updated=$state/apt-updated
}

# apt_update and apt_install PKG...: apt-get's steps for apt_ensure. The install says what it will
# do before it starts (apt_progress.pl).
apt_update() {
  apt_get update -qq && touch "$apt_updated"
}
# dpkg's question on a configuration file that both the package and the machine's owner changed
# has no terminal to be asked on: the owner's file is kept, where the package's default does not
# say otherwise.
apt_install() {
  apt_get install -y -q --no-install-recommends -o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold "$@"
}

# apt_get COMMAND ARG...: apt-get COMMAND ARG... through apt_ensure's $sudo. A lock of apt's that
# another process holds (an unattended upgrade after a boot, a desktop's software updater, another
# account's `make deps`) is waited for, up to NUVARI_APT_LOCK_DEADLINE: the first try fails at once
# and names the lock, which is said with its holder (again when either changes; a holder that ended
# before lslocks was asked is no change), and every apt_lock_report_seconds how long it has been
# waited for (apt_lock_waited). apt itself waits for dpkg's locks (DPkg::Lock::Timeout, up to the
# next report), and the locks it does not wait for (the package lists' on update, the downloads' on
# install) are tried again each second. When the wait runs out, it says so and ends with
# apt_no_retry. What it says of the wait is shown at once (apt_say), and so is what apt-get says it
# will do and how far it has got (apt_progress.pl, from its standard output, where APT::Status-Fd
# goes too: sudo passes on no other descriptor). An apt-get that ended by INT, TERM or HUP, or that
# says it was interrupted, is a stop by that signal, or INT (apt_stop); one ended by another signal
# failed, which is said with what it left unconfigured. Neither is tried again. dpkg's unconfigured
# packages are read before each apt-get (apt_dpkg_before, apt_dpkg_known once read whole).
apt_get() {
  local command=$1 errors progress progress_pid apt_dpkg_before apt_dpkg_known status signal lock holder now told_lock='' told_holder='' began='' report=0 timeout=0
  shift
  errors=$(mktemp) || return 1
  progress=$(mktemp) || { rm -f "$errors"; return 1; }
  while :; do
    apt_dpkg_known=''
    apt_dpkg_before=$(apt_unconfigured) && apt_dpkg_known=1
    : >"$progress"
    perl "$apt_lib/apt_progress.pl" "$progress" "$(apt_say_fd)" &
    progress_pid=$!
    # The messages in English, where the lock they name is found. In the background, with Ctrl+C's
    # effect that it would have in the foreground, so that a stop reaches apt_stop while apt-get
    # runs; without the run's mark; its input not the terminal (said at the top).
    # shellcheck disable=SC2086 # sudo, or no word as root
    env --default-signal=INT,QUIT --unset=NUVARI_DEPS_RUN $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C \
      apt-get "$command" -o "DPkg::Lock::Timeout=$timeout" -o APT::Status-Fd=1 "$@" >>"$progress" 2>"$errors" </dev/null &
    wait $! && status=0 || status=$?
    apt_progress_end USR1
    wait
    signal=''
    [ "$status" -le 128 ] || signal=$(kill -l "$status" 2>/dev/null) || signal=''
    if [ -n "$signal" ] || grep -qx "W: Operation was interrupted before it could finish" "$errors"; then
      cat "$errors" >&2
      [[ ! ${signal:-INT} =~ ^(INT|TERM|HUP)$ ]] || apt_stop "${signal:-INT}"
      echo "apt-get $command ended by SIG$signal" >&2
      apt_left_unconfigured
      rm -f "$errors" "$progress"
      return "$apt_no_retry"
    fi
    # A lock that apt found held is waited for: apt 2.6 names its holder, or, when the holder let go
    # before apt asked, the error of the try (EAGAIN, or EACCES, which apt takes for held too), or,
    # once DPkg::Lock::Timeout has passed, says only that dpkg's frontend lock is in use. Anything
    # else fails at once with apt's own words, a lock file apt may not open among them (a fakeroot's
    # or a user namespace's root: "Could not open lock file", then "are you root?").
    lock=$(grep -E "^E: (Could not get lock [^ ]+(\. It is held by | - open \((11|13): )|Unable to acquire the dpkg frontend lock \([^ ]+\), is another process using it\?$)" "$errors" |
      grep -oE -m1 '/[^ ]*/lock(-frontend)?' || true)
    if [ "$status" -eq 0 ] || [ -z "$lock" ]; then
      cat "$errors" >&2
      rm -f "$errors" "$progress"
      return "$status"
    fi
    holder=$(apt_lock_holder "$lock") || holder=''
    if ! apt_lock_waited "apt's lock $lock" "$holder"; then
      rm -f "$errors" "$progress"
      return "$apt_no_retry"
    fi
    sleep 1
    now=$EPOCHSECONDS
    timeout=$((report < NUVARI_APT_LOCK_DEADLINE ? report - now : NUVARI_APT_LOCK_DEADLINE - now))
    timeout=$((timeout > 0 ? timeout : 0))
  done
}

# apt_lock_waited LOCK HOLDER: one step of a wait for LOCK (as said: "apt's lock PATH"), which HOLDER
# holds ("process PID (COMMAND)"; empty when it could not be found, which is no change of holder):
# says what is waited for when the lock or its holder is new, and every apt_lock_report_seconds how
# long it has been waited for; once NUVARI_APT_LOCK_DEADLINE has passed, says that the wait has run
# out and fails with apt_no_retry. The wait's state is its caller's told_lock, told_holder, began
# and report, local there and empty at first.
apt_lock_waited() {
  local lock=$1 holder=$2 now=$EPOCHSECONDS
  if [ -z "$holder" ]; then
    [ "$lock" = "$told_lock" ] && holder=$told_holder || holder="another process"
  fi
  if [ "$now" -ge "$NUVARI_APT_LOCK_DEADLINE" ]; then
    apt_say "$lock is ${told_lock:+still }held by $holder, $(apt_duration "$apt_lock_seconds") after make deps began:" \
      "run make deps again once it has ended (NUVARI_APT_LOCK_SECONDS sets the wait)"
    return "$apt_no_retry"
  fi
  if [ "$told_lock $told_holder" != "$lock $holder" ]; then
    apt_say "$lock is held by $holder: waiting for it, $(apt_duration $((NUVARI_APT_LOCK_DEADLINE - now))) at most"
    told_lock=$lock told_holder=$holder
    began=${began:-$now}
    report=$((now + apt_lock_report_seconds))
  elif [ "$now" -ge "$report" ]; then
    apt_say "$lock is still held by $holder: waited $(apt_duration $((now - began))) so far," \
      "$(apt_duration $((NUVARI_APT_LOCK_DEADLINE - now))) more at most"
    report=$((now + apt_lock_report_seconds))
  fi
}

# apt_lock_take: takes apt_ensure's lock, this user's, open on descriptor 9. The parts of one make
# deps wait for each other without a word and without the deadline: the one that holds it installs,
# or waits for apt's lock and says so. Another make deps of this user (in another clone, another
# terminal) is waited for as apt_get waits for apt's locks (apt_lock_waited), named with the folder
# it runs in; so is one whose process this user may not read (a sudo of this user's, with the
# user's cache folder), as another process. When that wait runs out, it fails with
# apt_no_retry.
apt_lock_take() {
  local try=(-n) status pid environ command holder folder told_lock='' told_holder='' began='' report=0
  while :; do
    flock "${try[@]}" 9 && break || status=$?
    # 1: held by another, at once and then after each second.
    [ "$status" -eq 1 ] || return "$status"
    try=(-w 1)
    holder=''
    if pid=$(apt_lock_holder_pid "$apt_lock"); then
      # A holder that ends meanwhile is looked for again after the next second.
      environ=$(tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ") || continue
      command=$(cat "/proc/$pid/comm" 2>/dev/null) || continue
      folder=$(readlink "/proc/$pid/cwd") || continue
      ! grep -qxF "NUVARI_DEPS_RUN=$NUVARI_DEPS_RUN" <<<"$environ" || continue
      holder="process $pid ($command) in $folder"
    else
      # No process this user may read holds it (those of this run are found), unless the holder let
      # go meanwhile.
      flock -n 9 && break
    fi
    apt_lock_waited "the lock $apt_lock of this user's make deps" "$holder" || return
  done
  # Held: unless the make deps it is part of is being stopped, whose stop (install-deps.sh) names its
  # signal in NUVARI_DEPS_STOPPED before it signals any part, or has ended, its folder gone. A part
  # that the stop has not reached yet, or has left running, may take the lock that another part's
  # stop let go: it ends by that signal (TERM once the folder is gone) instead.
  [ -n "${NUVARI_DEPS_STOPPED:-}" ] || return 0
  [ -s "$NUVARI_DEPS_STOPPED" ] || [ ! -d "${NUVARI_DEPS_STOPPED%/*}/." ] || return 0
  kill -s "$(cat "$NUVARI_DEPS_STOPPED" 2>/dev/null || echo TERM)" "$BASHPID"
  return 1
}

# apt_lock_holder_pid LOCK: the process of this user that holds the flock(1) lock on the file LOCK.
# lslocks names the flock process that took it, which has ended; the lock is found instead on the
# open file that holds it (/proc/PID/fdinfo), which the holder's children share: of the processes
# that have it, the one whose parent has not.
apt_lock_holder_pid() {
  local id file pid line fields
  local -A holding=()
  id=$(stat -c '%Hd %Ld %i' "$1") || return 1
  # shellcheck disable=SC2086 # major, minor and inode
  printf -v id '%02x:%02x:%s' $id
  while read -r file; do
    pid=${file#/proc/}
    holding[${pid%%/*}]=1
  done < <(grep -rlsE "^lock:.* $id " /proc/[0-9]*/fdinfo)
  for pid in "${!holding[@]}"; do
    read -r line 2>/dev/null <"/proc/$pid/stat" || continue
    # The command's name, in parentheses, may hold anything: the parent is the second field after it.
    read -r -a fields <<<"${line##*) }"
    [ -n "${holding[${fields[1]}]:-}" ] || { echo "$pid"; return 0; }
  done
  return 1
}

# apt_say WORDS...: a line on what apt_get waits for, or on a stop, on standard error; under
# scripts/install-deps.sh, which shows a part's output once the part has ended, on that script's
# standard error, at once (the descriptor NUVARI_DEPS_TERMINAL_FD names). A write that fails ends
# nothing: a pipe whose reader has gone (EPIPE, SIGPIPE ignored for it) or a terminal that a hang-up
# closed (EIO).
apt_say() {
  local fd
  fd=$(apt_say_fd)
  (
    trap '' PIPE
    # On a terminal, in place of a line of apt's progress that may be there (apt_progress.pl).
    [ ! -t "$fd" ] || printf '\r\e[K' >&"$fd" 2>/dev/null
    echo "$*" >&"$fd" 2>/dev/null
  )
  return 0
}
apt_say_fd() {
  [[ ${NUVARI_DEPS_TERMINAL_FD:-} =~ ^[0-9]+$ ]] && echo "$NUVARI_DEPS_TERMINAL_FD" || echo 2
}

# apt_duration SECONDS: SECONDS as a person reads them ("45 s", "10 min", "9 min 58 s").
apt_duration() {
  local minutes=$(($1 / 60)) seconds=$(($1 % 60))
  if [ "$minutes" -eq 0 ]; then
    echo "$seconds s"
  elif [ "$seconds" -eq 0 ]; then
    echo "$minutes min"
  else
    echo "$minutes min $seconds s"
  fi
}

# apt_lock_holder LOCK: "process PID (COMMAND)" of the process that holds the lock on the file LOCK,
# found by the file's device and inode, which lslocks shows to every account.
apt_lock_holder() {
  local id pid command device inode
  id=$(stat -c '%Hd:%Ld %i' "$1" 2>/dev/null) || return 1
  while read -r pid command device inode; do
    [ "$device $inode" != "$id" ] || { echo "process $pid ($command)"; return 0; }
  done < <(lslocks --noheadings --raw --output PID,COMMAND,MAJ:MIN,INODE 2>/dev/null)
  return 1
}

# apt_unconfigured: the packages that dpkg has unpacked but not configured, or left half done, one
# a line: what dpkg --configure -a takes up (dpkg --audit, which says it too, wants root).
# Fails when dpkg-query does, or is cut off.
apt_unconfigured() {
  local status
  status=$(dpkg-query -W -f='${db:Status-Status} ${binary:Package}\n' 2>/dev/null) || return 1
  awk '$1 ~ /^(unpacked|half-installed|half-configured|triggers-awaited|triggers-pending)$/ { print $2 }' <<<"$status"
}

# apt_missing ARRAY PKG...: sets ARRAY to the packages of PKG... that are not installed.
apt_missing() {
  local -n into=$1
  shift
  into=()
  local pkg
  for pkg in "$@"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || into+=("$pkg")
  done
}

# npm_ensure: Debian's nodejs and npm, unless an npm is on the PATH already (a Node.js of the
# user's own), looked for under apt_ensure's lock, so that an npm another part is installing is not
# taken before it is whole; then, when that Node.js is older than the build's tools need, the
# release they run on, first on the PATH (tools_node_ensure in scripts/lib/node_binaries.sh).
npm_ensure() {
  apt_state_ready || return 1
  local status=0
  apt_ensure_stops
  (
    apt_lock_take || exit
    command -v npm >/dev/null
  ) 9>"$apt_lock" || status=$?
  [ "$status" -ne "$apt_no_retry" ] || return 1
  # Ended by a stop: so is this shell, before anything else begins.
  [ "$status" -le 128 ] || apt_stopped "$status"
  if [ "$status" -ne 0 ]; then
    apt_ensure nodejs npm || return 1
  fi
  tools_node_ensure
}

# npm_ci: the current folder's npm packages, exactly as its lock file pins them, taken from npm's
# cache where it holds them without asking the registry again (npm checks each against the lock
# file's integrity either way).
npm_ci() {
  npm ci --no-audit --no-fund --prefer-offline --loglevel=error
}
