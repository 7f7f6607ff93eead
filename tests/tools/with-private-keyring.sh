#!/usr/bin/env bash
# with-private-keyring.sh COMMAND [ARG...]: runs COMMAND against a Secret Service of its own: a
# private D-Bus session on the tests' own bus configuration (private-bus.conf: it starts nothing on
# demand), with a gnome-keyring whose login keyring is unlocked, and a temporary HOME, XDG folders
# and XDG_RUNTIME_DIR. The real keyring and home of the machine are never reached. The session is
# a process group of its own, ended once COMMAND has ended, so that nothing it started keeps the
# caller's output open. Exits with COMMAND's status.
set -euo pipefail
if [ "${1:-}" = "--inside" ]; then
  shift
  # An empty password does not unlock; a test that locks the keyring unlocks it again with this one.
  # The daemon runs in the foreground as our child, with none of our streams, so that it ends with
  # this script and never keeps a caller's pipe open.
  export NUVARI_TEST_KEYRING_PASSWORD="private-test-keyring"
  printf '%s' "$NUVARI_TEST_KEYRING_PASSWORD" |
    gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>&1 &
  daemon=$!
  trap 'kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null' EXIT
  gdbus wait --session --timeout 30 org.freedesktop.secrets
  export NUVARI_TEST_PRIVATE_KEYRING=1
  "$@"
  exit
fi
configuration="$(cd "$(dirname "$0")" && pwd)/private-bus.conf"
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/nuvari-keyring.XXXXXX")
session=
# Ends what is left of the session's group: SIGTERM, then SIGKILL after five seconds.
end_session() {
  [ -n "$session" ] || return 0
  kill -TERM -- "-$session" 2>/dev/null || return 0
  for _ in $(seq 50); do
    kill -0 -- "-$session" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL -- "-$session" 2>/dev/null || true
}
trap 'end_session; rm -rf "$sandbox"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -m 0700 "$sandbox/home" "$sandbox/runtime"
status=0
# setsid: not a group leader here, it makes this job the leader of a new session and group.
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/runtime" \
  XDG_DATA_HOME="$sandbox/home/.local/share" XDG_CONFIG_HOME="$sandbox/home/.config" \
  XDG_CACHE_HOME="$sandbox/home/.cache" XDG_STATE_HOME="$sandbox/home/.local/state" \
  setsid dbus-run-session --config-file="$configuration" -- "$0" --inside "$@" \
  2> >(grep -v 'Failed to set fd limit' >&2) &
session=$!
wait "$session" || status=$?
exit "$status"
