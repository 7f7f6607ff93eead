# The temporary files of one run of the suites, all in one folder of the run's own below the
# temporary folder (TMPDIR, else /tmp): enter_run_folder makes it and exports it as TMPDIR, which the
# C++ tests' TempFolder, Node.js's os.tmpdir(), mktemp and the programs they start all take. A test
# that is killed runs no destructor and leaves its folders behind; the run removes them with its
# own folder however it ends, or, after a SIGKILL, the next run does.
#
# The run holds a lock on the file `lock` in its folder, which every process of the run inherits:
# the lock is free only once none of them is left. A run removes an earlier run's folder only when
# that lock is free, the folder is this account's own and neither it nor its lock is a link: as root
# in a world-writable /tmp, another account's folder or link is never followed, nor a run's that
# is still going on touched.

run_folder_prefix=nuvari-run.

# clear_left_run_folders: removes the folders that earlier runs of this account left behind.
clear_left_run_folders() {
  local folder
  for folder in "${TMPDIR:-/tmp}/$run_folder_prefix"*; do
    [ -d "$folder" ] && [ ! -L "$folder" ] && [ -O "$folder" ] && [ ! -L "$folder/lock" ] || continue
    if [ -f "$folder/lock" ]; then
      (exec 9<"$folder/lock" && flock -n 9 && rm -rf -- "$folder") 2>/dev/null
    elif [ -n "$(find "$folder" -maxdepth 0 -mmin +1)" ]; then
      # No lock: a removal cut short, or a run killed as it made the folder. A run that makes its
      # folder now takes the lock within the same moment (see enter_run_folder).
      rm -rf -- "$folder" 2>/dev/null
    fi
  done
}

# enter_run_folder [ON_EXIT]: clears what earlier runs left, makes this run's folder (which other
# accounts may pass through to the folders that tests open to them, but neither list nor write),
# holds its lock and exports TMPDIR. When the shell ends, whichever way but SIGKILL, it runs the
# command ON_EXIT, then removes the folder once the run's other processes have let go of the lock:
# those that an interrupt ends take a moment to do so, and one that is still there after
# run_folder_grace seconds leaves the folder to the next run.
run_folder_grace=20
enter_run_folder() {
  clear_left_run_folders
  run_folder=$(mktemp -d "${TMPDIR:-/tmp}/${run_folder_prefix}XXXXXX") || return 1
  # The lock is taken before it gets its name, so that no other run's clearing finds it free.
  exec {run_folder_lock}>"$run_folder/lock.new" &&
    flock "$run_folder_lock" &&
    mv "$run_folder/lock.new" "$run_folder/lock" &&
    chmod 0711 "$run_folder" || return 1
  export TMPDIR=$run_folder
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
  $run_folder_on_exit
  exec {run_folder_lock}>&-
  # shellcheck disable=SC2016 # expanded by flock's shell
  flock -w "$run_folder_grace" "$run_folder/lock" bash -c \
    'for try in 1 2 3 4 5; do rm -rf -- "$1" 2>/dev/null && exit; sleep 1; done; exit 1' removal "$run_folder" ||
    echo "the run's temporary folder $run_folder is still in use; the next run removes it" >&2
}
