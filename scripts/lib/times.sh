# What a step of `make test` cost: its wall time and the CPU time, user and system, of every process
# it waited for, theirs in turn included (the kernel adds a process's CPU time to its parent's once
# the parent has waited for it). A process that outlives the one that started it, as a daemon does,
# is waited for by init instead, and its CPU time is counted nowhere here.

# waited_cpu_ms NAME: sets NAME to the CPU time, in milliseconds, of the processes this shell, or
# subshell, has waited for (/proc's cutime and cstime of $BASHPID). Reads it without starting a
# process, which would count itself.
waited_cpu_ms() {
  local stat fields
  read -r stat <"/proc/$BASHPID/stat"
  # The fields after the command's name, which may hold spaces: the 16th and 17th of the line.
  read -ra fields <<<"${stat##*) }"
  printf -v "$1" %d $(((fields[13] + fields[14]) * 1000 / $(getconf CLK_TCK)))
}

# measure FILE COMMAND...: runs COMMAND (a function too) in a subshell of its own and writes
# `CODE WALL_MS CPU_MS` to FILE, whole, once it has ended: its exit code, its wall time and the CPU
# time of every process it waited for, in milliseconds. Returns COMMAND's exit code.
measure() {
  local file=$1
  shift
  (
    started=$EPOCHREALTIME
    "$@"
    code=$?
    waited_cpu_ms cpu
    ended=$EPOCHREALTIME
    # shellcheck disable=SC2154 # cpu is set by waited_cpu_ms
    echo "$code $(((${ended/[.,]/} - ${started/[.,]/}) / 1000)) $cpu" >"$file.partial" && mv "$file.partial" "$file"
    exit "$code"
  )
}

# seconds MS: MS milliseconds in whole seconds, rounded.
seconds() {
  echo $((($1 + 500) / 1000))
}
