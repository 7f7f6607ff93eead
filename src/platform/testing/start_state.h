#pragma once

#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <filesystem>
#include <string>

namespace nuvari::testing {

// While alive, the calling thread holds signal state that a started program must not inherit:
// SIGPIPE ignored (as the agent's entry does), SIGHUP ignored (as under nohup), and SIGUSR1
// blocked. A program starts with the calling thread's mask, so the start must be on this thread.
class InheritableSignalState {
 public:
  InheritableSignalState()
      : previous_pipe_(std::signal(SIGPIPE, SIG_IGN)), previous_hangup_(std::signal(SIGHUP, SIG_IGN)) {
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous_mask_);
  }
  InheritableSignalState(const InheritableSignalState&) = delete;
  InheritableSignalState& operator=(const InheritableSignalState&) = delete;
  ~InheritableSignalState() {
    pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
    std::signal(SIGHUP, previous_hangup_);
    std::signal(SIGPIPE, previous_pipe_);
  }

 private:
  void (*previous_pipe_)(int);
  void (*previous_hangup_)(int);
  sigset_t previous_mask_;
};

// A shell command line (for `sh -c`) with which the started shell writes to `report` the state it
// started in: the signals it blocks and ignores, as /proc shows them, and whether it leads a
// process group of its own.
inline std::string report_start_state_command(const std::filesystem::path& report) {
  return "{ grep -E '^Sig(Blk|Ign):' /proc/$$/status; "
         "if [ \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ ]; then echo 'leads its own group'; "
         "else echo 'in its parent'\"'\"'s group'; fi; } > '" +
         report.string() + "'";
}

// What report_start_state_command writes for a program started with every signal's default
// action, an empty mask, and a process group of its own.
inline constexpr const char* kDefaultStartState =
    "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nleads its own group\n";

}  // namespace nuvari::testing
