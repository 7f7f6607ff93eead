# What of the kernel some tests need beyond root, and a container or a stock kernel may lack
# (docs/testing.md): a FUSE file system of the test's own, and a process id namespace (root's own,
# and another account's through a user namespace). Each is tried with the calls its tests make,
# detached or in namespaces of the probe's own, so that nothing of the machine's changes nor is
# created: where one is refused, its tests skip with a reason that CI allows, and the run says
# so; where one is given, CI fails a test that skips for want of it (scripts/run-suites.sh).

# facility NAME COMMAND...: "NAME yes" when COMMAND succeeds, else "NAME no (WHY)", WHY being the
# first line it wrote to standard error that is not blank: the refusal.
facility() {
  local name=$1 said code
  shift
  said=$(timeout 60 "$@" 2>&1 >/dev/null)
  code=$?
  if [ "$code" -eq 0 ]; then
    printf '%s yes' "$name"
    return
  fi
  said=$(printf '%s\n' "$said" | grep -v '^[[:space:]]*$' | head -n 1)
  [ "$code" -ne 124 ] || said="no answer within 60 s"
  printf '%s no (%s)' "$name" "${said:-exit status $code}"
}

facilities_fuse_probe=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/fuse_probe.pl

# facilities: one line, `facilities: FUSE yes, pid namespace yes, pid namespace through a user
# namespace no (…)`. The process id namespace through a user namespace is another account's
# (nobody's) in a run of root's, the run's own otherwise; without root nothing else is tried.
facilities() {
  local fuse pid_namespace user_namespace
  local through_user_namespace=(unshare --user --map-root-user --pid --fork --mount-proc true)
  if [ "$(id -u)" -ne 0 ]; then
    user_namespace=$(facility 'pid namespace through a user namespace' "${through_user_namespace[@]}")
    pid_namespace="pid namespace ${user_namespace#'pid namespace through a user namespace '}"
    echo "facilities: FUSE no (needs root), $pid_namespace, $user_namespace"
    return
  fi
  fuse=$(facility FUSE perl "$facilities_fuse_probe")
  pid_namespace=$(facility 'pid namespace' unshare --pid --fork --mount-proc true)
  user_namespace=$(facility 'pid namespace through a user namespace' \
    setpriv --reuid=65534 --regid=65534 --clear-groups "${through_user_namespace[@]}")
  echo "facilities: $fuse, $pid_namespace, $user_namespace"
}
