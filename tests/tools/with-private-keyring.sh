#!/usr/bin/env bash
# with-private-keyring.sh COMMAND [ARG...]: runs COMMAND against a Secret Service of its own: a
# private D-Bus session on the tests' own bus configuration (private-bus.conf: it starts nothing on
# demand), with a gnome-keyring whose login keyring is unlocked, and a temporary HOME, XDG folders
# and XDG_RUNTIME_DIR. The real keyring and home of the machine are never reached. Exits with
# COMMAND's status.
#
# The session is a session and process group of its own, so that nothing it started keeps the
# caller's output open, led by a keeper (this script run with --session) that ends the whole group
# once COMMAND has ended, or once this script ends in any way, a SIGKILL included: SIGTERM to the
# group, SIGKILL to each of its other members after five seconds, and the sandbox removed once they
# are gone. The keeper has SIGTERM as its parent-death signal (setpriv), which the kernel sends it
# when this script ends, and it ends last, so that its group's number names no other group while
# it signals it.
set -euo pipefail
configuration="$(cd "$(dirname "$0")" && pwd)/private-bus.conf"
case "${1:-}" in
--inside)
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
  ;;
--session)
  parent=$2
  sandbox=$3
  shift 3
  # The processes of this group but this shell that still run (a zombie has ended), into `members`.
  find_members() {
    local stat line
    members=()
    for stat in /proc/[0-9]*/stat; do
      [ "$stat" != "/proc/$$/stat" ] || continue
      { read -r line <"$stat"; } 2>/dev/null || continue
      # The command, in parentheses, may hold spaces; state, parent and group follow it.
      # shellcheck disable=SC2086 # the fields, a word each
      set -- ${line##*) }
      [ $# -ge 3 ] || continue
      if [ "$3" = "$$" ] && [ "$1" != Z ]; then
        stat=${stat#/proc/}
        members+=("${stat%/stat}")
      fi
    done
  }
  # Waits up to five seconds for the group but this shell to end, sending the members left each
  # time signal $1 when one is given; whether it ended.
  group_ended() {
    for _ in $(seq 50); do
      find_members
      [ ${#members[@]} -gt 0 ] || return 0
      [ -z "${1:-}" ] || kill "-$1" "${members[@]}" 2>/dev/null || true
      sleep 0.1
    done
    return 1
  }
  end_group() {
    trap '' TERM INT HUP
    kill -TERM 0 2>/dev/null || true
    if ! group_ended; then
      echo "with-private-keyring.sh: the session ignored SIGTERM for 5 s; killing it" >&2
      # Each member but this shell, which removes the sandbox once they are gone and ends last (a
      # SIGKILL to the group would end it before that). A member may end between the read of its
      # number and the kill, and the number go to another process meanwhile: a window of this
      # loop's few milliseconds, on numbers that have to wrap around first.
      group_ended KILL || echo "with-private-keyring.sh: the session did not end on SIGKILL" >&2
    fi
    rm -rf "$sandbox"
  }
  trap 'end_group; exit 143' TERM
  trap 'end_group; exit 130' INT
  trap 'end_group; exit 129' HUP
  # The script may have ended before the parent-death signal was set.
  if [ "$PPID" != "$parent" ]; then
    echo "with-private-keyring.sh: the script that started the session has ended" >&2
    end_group
    exit 1
  fi
  status=0
  dbus-run-session --config-file="$configuration" -- "$0" --inside "$@" &
  wait "$!" || status=$?
  end_group
  exit "$status"
  ;;
esac
sandbox=$(mktemp -d "${TMPDIR:-/tmp}/nuvari-keyring.XXXXXX")
session=
# The keeper ends the session's group on SIGTERM, and exits once all of it has ended.
end_session() {
  [ -n "$session" ] || return 0
  kill -TERM "$session" 2>/dev/null || true
  wait "$session" 2>/dev/null || true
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
  setpriv --pdeathsig TERM -- setsid "$0" --session "$$" "$sandbox" "$@" \
  2> >(grep -v 'Failed to set fd limit' >&2) &
session=$!
wait "$session" || status=$?
# Ended and reaped: its number is no longer the session's to signal.
session=
exit "$status"
