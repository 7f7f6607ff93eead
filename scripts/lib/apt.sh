# apt_ensure PKG...: installs the Debian packages that are not installed yet (one apt-get update
# per run, only when something is missing). The parts of scripts/deps/ run side by side: the
# installation holds a lock, and what another part installed meanwhile is not asked for again.
apt_lock=/tmp/.nuvari-apt-$(id -u).lock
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
  (
    flock 9
    apt_missing missing "${missing[@]}"
    [ ${#missing[@]} -eq 0 ] && exit 0
    echo "installing: ${missing[*]}"
    if [ ! -e /tmp/.nuvari-apt-updated ]; then
      $sudo apt-get update -qq
      touch /tmp/.nuvari-apt-updated
    fi
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  ) 9>"$apt_lock"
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
# user's own). Looked for under apt_ensure's lock, so that an npm another part is installing is
# not taken before it is whole.
npm_ensure() {
  if (flock 9 && command -v npm >/dev/null) 9>"$apt_lock"; then
    return 0
  fi
  apt_ensure nodejs npm
}

# npm_ci: the current folder's npm packages, exactly as its lock file pins them, taken from npm's
# cache where it holds them without asking the registry again (npm checks each against the lock
# file's integrity either way).
npm_ci() {
  npm ci --no-audit --no-fund --prefer-offline --loglevel=error
}
