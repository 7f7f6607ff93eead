# apt_ensure PKG...: installs the Debian packages that are not installed yet. The parts of
# scripts/deps/ run side by side: the installation holds a lock, and what another part installed
# meanwhile is not asked for again. The package lists are updated when something is missing and this
# user's last update is older than half a day (a Debian point release moves the archive's files, and
# stale lists then answer 404), and once more when an install fails.
. "$(dirname "${BASH_SOURCE[0]}")/node_binaries.sh"
apt_lists_minutes=720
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
    echo "installing: ${missing[*]}"
    if [ -z "$(find "$apt_updated" -mmin -"$apt_lists_minutes" 2>/dev/null)" ]; then
      apt_update || exit 1
    fi
    if ! apt_install "${missing[@]}"; then
      echo "apt-get install failed: updating the package lists and trying once more" >&2
      apt_update && apt_install "${missing[@]}"
    fi
  ) 9>"$apt_lock"
}

# apt_state_ready: sets apt_lock and apt_updated, the lock and the time of the last update, which are
# this user's, in the user's own cache folder: no other account can hold the lock there, nor plant a
# link that the lock's opening would truncate. With no HOME, or one this user cannot write (a service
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
}

# apt_update and apt_install PKG...: apt-get's steps for apt_ensure, through its $sudo.
apt_update() {
  $sudo apt-get update -qq && touch "$apt_updated"
}
apt_install() {
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "$@" >/dev/null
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
