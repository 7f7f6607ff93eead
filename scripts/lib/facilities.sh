# What of the kernel some tests need beyond root, and a container or a stock kernel may lack
# (docs/testing.md): a FUSE file system of the test's own, a process id namespace, a file bound over
# /proc/sys, a file system image on a loop device, an overlay file system. Each is tried as its tests use it, in namespaces
# of the probe's own and in the temporary folder, so that nothing of the machine's changes: where
# one is refused, its tests skip with a reason that CI allows, and the run says so.

# facility NAME COMMAND...: "NAME yes" when COMMAND succeeds, else "NAME no (WHY)", WHY being the
# last line it wrote to standard error.
facility() {
  local name=$1 said code
  shift
  said=$(timeout 60 "$@" 2>&1 >/dev/null)
  code=$?
  if [ "$code" -eq 0 ]; then
    printf '%s yes' "$name"
    return
  fi
  said=$(printf '%s\n' "$said" | grep -v '^[[:space:]]*$' | tail -n 1)
  [ "$code" -ne 124 ] || said="no answer within 60 s"
  printf '%s no (%s)' "$name" "${said:-exit status $code}"
}

# facilities: one line, `facilities: FUSE yes, pid namespace yes, bind over /proc/sys yes, loop
# device no (…)`. Without root only the process id namespace is tried, through a user namespace.
facilities() {
  local scratch fuse pid_namespace bind loop overlay
  if [ "$(id -u)" -ne 0 ]; then
    pid_namespace=$(facility 'pid namespace' unshare --user --map-root-user --pid --fork --mount-proc true)
    echo "facilities: FUSE no (needs root), $pid_namespace, bind over /proc/sys no (needs root), loop device no (needs root), overlay no (needs root)"
    return
  fi
  scratch=$(mktemp -d) || { echo "facilities: not probed (no temporary folder)"; return; }
  mkdir "$scratch/top" "$scratch/lower" "$scratch/upper" "$scratch/work"
  echo 1 >"$scratch/setting"
  : >"$scratch/image"
  # The FUSE file system is mounted without a server, in a mount namespace that ends at once.
  fuse=$(facility FUSE unshare --mount --propagation private sh -c \
    'exec 3<>/dev/fuse && mount -i -t fuse -o fd=3,rootmode=40000,user_id=0,group_id=0 nuvari-probe "$1"' \
    sh "$scratch/top")
  pid_namespace=$(facility 'pid namespace' unshare --pid --fork --mount-proc true)
  bind=$(facility 'bind over /proc/sys' unshare --mount --propagation private \
    mount --bind "$scratch/setting" /proc/sys/fs/protected_hardlinks)
  loop=$(facility 'loop device' sh -c '/usr/sbin/mkfs.ext2 -q -F "$1" 1M &&
    unshare --mount --propagation private mount -o loop "$1" "$2"' sh "$scratch/image" "$scratch/top")
  overlay=$(facility overlay unshare --mount --propagation private mount -t overlay overlay \
    -o "lowerdir=$scratch/lower,upperdir=$scratch/upper,workdir=$scratch/work" "$scratch/top")
  rm -rf -- "$scratch"
  echo "facilities: $fuse, $pid_namespace, $bind, $loop, $overlay"
}
