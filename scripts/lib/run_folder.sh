# The temporary files of one run of the suites, in two folders of the run's own: one below the
# temporary folder (TMPDIR, else /tmp), and one below the temporary folder on disk
# (NUVARI_DISK_TMPDIR, else /var/tmp, which Debian keeps on disk) for what must not fill RAM where
# /tmp is a tmpfs, as Debian 13 mounts it: the clean Debian roots and their builds.
# enter_run_folder makes both and exports them as TMPDIR, which the C++ tests' TempFolder, Node.js's
# os.tmpdir(), mktemp and the programs they start all take, and as NUVARI_DISK_TMPDIR, which the
# tests of the roots take (tests/package/debian_root.mjs). A test that is killed runs no destructor
# and leaves its folders behind; the run removes them with its own folders however it ends, or,
# after a SIGKILL, the next run does.
#
# The run holds a lock on the file `lock` in each of its folders, which every process of the run
# inherits: the lock is free only once none of them is left. A run removes an earlier run's folder
# only when that lock is free, the folder is this account's own and neither it nor its lock is a
# link: as root in a world-writable /tmp, another account's folder or link is never followed, nor a
# run's that is still going on touched.

run_folder_prefix=nuvari-run.

# clear_left_run_folders BASE: removes the folders that earlier runs of this account left in BASE.
clear_left_run_folders() {
  local folder
  for folder in "$1/$run_folder_prefix"*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] && [ -O "$folder" ] && [ ! -L "$folder/lock" ] || continue
    if [ -f "$folder/lock" ]; then
      (exec 9<"$folder/lock" && flock -n 9 && rm -rf -- "$folder") 2>/dev/null
    elif [ -n "$(find "$folder" -maxdepth 0 -mmin +1)" ]; then
      # No lock: a removal cut short, or a run killed as it made the folder. A run that makes its
      # folder now takes the lock within the same moment (see new_run_folder).
      rm -rf -- "$folder" 2>/dev/null
    fi
  done
}

# new_run_folder BASE: clears what earlier runs left in BASE and makes this run's folder there
# (which other accounts may pass through to the folders that tests open to them, but neither list
# nor write), holding its lock; adds the folder to run_folders and the lock's descriptor to
# run_folder_locks.
run_folders=()
run_folder_locks=()
new_run_folder() {
  local folder lock
  clear_left_run_folders "$1"
  folder=$(mktemp -d "$1/${run_folder_prefix}XXXXXX") || return 1
  run_folders+=("$folder")
  # The lock is taken before it gets its name, so that no other run's clearing finds it free.
  exec {lock}>"$folder/lock.new" &&
    run_folder_locks+=("$lock") &&
    flock "$lock" &&
    mv "$folder/lock.new" "$folder/lock" &&
    chmod 0711 "$folder"
}

# enter_run_folder [ON_EXIT]: makes this run's folders and exports TMPDIR and NUVARI_DISK_TMPDIR.
# When the shell ends, whichever way but SIGKILL, it runs the command ON_EXIT, then removes the
# folders once the run's other processes have let go of their locks: those that an interrupt ends
# take a moment to do so, and one that is still there after run_folder_grace seconds leaves the
# folders to the next run.
run_folder_grace=20
enter_run_folder() {
  if ! new_run_folder "${TMPDIR:-/tmp}" || ! new_run_folder "${NUVARI_DISK_TMPDIR:-/var/tmp}"; then
    # What was made goes again: no run holds it.
    [ ${#run_folders[@]} -eq 0 ] || rm -rf -- "${run_folders[@]}"
    run_folders=()
    return 1
  fi
  export TMPDIR=${run_folders[0]} NUVARI_DISK_TMPDIR=${run_folders[1]}
  run_folder_on_exit=${1:-}
  trap leave_run_folder EXIT
  trap 'exit 129' HUP
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# leave_run_folder: the EXIT trap of enter_run_folder. A program that closes the descriptors it
# inherits (Chromium does) holds no lock and may still write while it ends: the removal is tried
# again for a few seconds.
leave_run_folder() {
  local lock folder
  $run_folder_on_exit
  for lock in "${run_folder_locks[@]}"; do exec {lock}>&-; done
  for folder in "${run_folders[@]}"; do
    # shellcheck disable=SC2016 # expanded by flock's shell
    flock -w "$run_folder_grace" "$folder/lock" bash -c \
      'for try in 1 2 3 4 5; do rm -rf -- "$1" 2>/dev/null && exit; sleep 1; done; exit 1' removal "$folder" ||
      echo "the run's temporary folder $folder is still in use; the next run removes it" >&2
  done
}
