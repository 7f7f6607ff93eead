#!/usr/bin/env bash
# with-private-keyring.sh COMMAND [ARG...]: runs COMMAND against a Secret Service of its own: a
# private D-Bus session with a gnome-keyring whose login keyring is unlocked, a temporary HOME and
# XDG_RUNTIME_DIR. The real keyring of the machine is never reached. Exits with COMMAND's status.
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
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/nuvari-keyring.XXXXXX")
trap 'rm -rf "$sandbox"' EXIT
mkdir -m 0700 "$sandbox/home" "$sandbox/runtime"
status=0
env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY -u WAYLAND_DISPLAY \
  HOME="$sandbox/home" XDG_RUNTIME_DIR="$sandbox/runtime" \
  XDG_DATA_HOME="$sandbox/home/.local/share" XDG_CONFIG_HOME="$sandbox/home/.config" \
  dbus-run-session -- "$0" --inside "$@" 2> >(grep -v 'Failed to set fd limit' >&2) || status=$?
exit "$status"
