# apt_ensure PKG...: installs the Debian packages that are not installed yet. The parts of
# scripts/deps/ run side by side: the installation holds a lock, and what another part installed
# meanwhile is not asked for again. The package lists are updated when something is missing and this
# user's last update is older than half a day (a Debian point release moves the archive's files, and
# stale lists then answer 404), and once more when an install fails. A lock of apt's that another
# process holds is waited for (apt_get).
. "$(dirname "${BASH_SOURCE[0]}")/node_binaries.sh"
apt_lists_minutes=720
# How long apt_get waits for a lock of apt's that another process holds: an unattended upgrade after
# a cloud machine's boot takes several minutes.
apt_lock_seconds=${NUVARI_APT_LOCK_SECONDS:-600}
# apt_get's exit code when that wait has run out.
apt_lock_ran_out=75
# When this shell began: a wait that ran out since then in another part of the same `make deps`
# ends this part's install at once instead of waiting again.
apt_started=$(date +%s.%N)
apt_build_folder=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/build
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
  (
    flock 9
    apt_missing missing "${missing[@]}"
    [ ${#missing[@]} -eq 0 ] && exit 0
    if [ -n "$(find "$apt_ran_out" -newermt "@$apt_started" 2>/dev/null)" ]; then
      echo "not installing ${missing[*]}: the wait for apt's lock ran out in another part of make deps" >&2
      exit 1
    fi
    echo "installing: ${missing[*]}"
    if [ -z "$(find "$apt_updated" -mmin -"$apt_lists_minutes" 2>/dev/null)" ]; then
      apt_update || exit 1
    fi
    apt_install "${missing[@]}" && exit 0
    [ $? -ne "$apt_lock_ran_out" ] || exit 1
    echo "apt-get install failed: updating the package lists and trying once more" >&2
    apt_update && apt_install "${missing[@]}"
  ) 9>"$apt_lock"
}

# apt_state_ready: sets apt_lock, apt_updated and apt_ran_out, the lock, the time of the last update
# and that of the last wait for apt's lock that ran out, which are this user's, in the user's own
# cache folder: no other account can hold the lock there, nor plant a link that the lock's opening
# would truncate. With no HOME, or one this user cannot write (a service
# account's /nonexistent), they are in the clone's build folder, where no account but the clone's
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
  apt_ran_out=$state/apt-lock-ran-out
}

# apt_update and apt_install PKG...: apt-get's steps for apt_ensure.
apt_update() {
  apt_get update -qq && touch "$apt_updated"
}
apt_install() {
  apt_get install -y -qq --no-install-recommends "$@" >/dev/null
}

# apt_get COMMAND ARG...: apt-get COMMAND ARG... through apt_ensure's $sudo. A lock of apt's that
# another process holds (an unattended upgrade after a boot, a desktop's software updater, another
# account's `make deps`) is waited for, up to apt_lock_seconds: the first try fails at once and
# names the lock, which is said once with its holder; from then on apt itself waits for dpkg's
# locks (DPkg::Lock::Timeout), and the locks it does not wait for (the package lists' on update,
# the downloads' on install) are tried again each second. When the wait runs out, it says so, marks
# the time in apt_ran_out and ends with apt_lock_ran_out.
apt_get() {
  local command=$1 deadline errors status lock holder told='' timeout=0
  shift
  if ! [[ $apt_lock_seconds =~ ^[0-9]+$ ]]; then
    echo "NUVARI_APT_LOCK_SECONDS is how many seconds to wait for apt's lock, not '$apt_lock_seconds'" >&2
    return 1
  fi
  deadline=$((SECONDS + apt_lock_seconds))
  errors=$(mktemp) || return 1
  while :; do
    # The messages in English, where the lock they name is found.
    $sudo env DEBIAN_FRONTEND=noninteractive LC_ALL=C \
      apt-get "$command" -o "DPkg::Lock::Timeout=$timeout" "$@" 2>"$errors" && status=0 || status=$?
    lock=$(grep -E "^E: (Could not get lock|Unable to acquire the dpkg frontend lock)" "$errors" |
      grep -oE -m1 '/[^ ]*/lock(-frontend)?' || true)
    if [ "$status" -eq 0 ] || [ -z "$lock" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    holder=$(apt_lock_holder "$lock") || holder="another process"
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "apt's lock $lock is still held by $holder after $(apt_lock_wait): run make deps again once it has" \
        "ended (NUVARI_APT_LOCK_SECONDS sets the wait)" >&2
      rm -f "$errors"
      touch "$apt_ran_out"
      return "$apt_lock_ran_out"
    fi
    if [ "$told" != "$lock $holder" ]; then
      echo "apt's lock $lock is held by $holder: waiting for it, $(apt_lock_wait) at most" >&2
      told="$lock $holder"
    fi
    sleep 1
    timeout=$((deadline > SECONDS ? deadline - SECONDS : 0))
  done
}

# apt_lock_wait: apt_lock_seconds as a person reads it.
apt_lock_wait() {
  if [ $((apt_lock_seconds % 60)) -eq 0 ]; then echo "$((apt_lock_seconds / 60)) min"; else echo "$apt_lock_seconds s"; fi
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
  if ! (flock 9 && command -v npm >/dev/null) 9>"$apt_lock"; then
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
