# shellcheck shell=bash
# ctest_jobs: the job count for ctest, two for each CPU this process may use (nproc follows the
# affinity mask). A unit test spends most of its time waiting, on its fakes' sockets, its timers and
# its database's locks, so that one per CPU left the CPUs idle half the time (the unit tests on 2
# CPUs: 259 s with 2 jobs, 156 s with 4, the CPU time no higher); every other test takes two slots
# (cmake/nuvari.cmake), so that those still run one per CPU.
ctest_jobs() {
  echo $((2 * $(nproc)))
}
