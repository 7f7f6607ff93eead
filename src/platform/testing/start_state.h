#pragma once

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>

#include <csignal>
#include <string>

#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/variable_scope.h"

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

// The report of nuvari_start_state_reporter (start_state_reporter.cpp), a program that stands in
// for whatever program a test starts: what it writes is the state it started in. While this lives,
// the environment names the report's file (in a folder that any account may write to, for a
// reporter that runs as another one), and the calling thread holds InheritableSignalState.
class StartStateReport {
 public:
  StartStateReport() : variable_("NUVARI_START_STATE_REPORT", (folder_.path() / "report").string()) {
    ::chmod(folder_.path().c_str(), 0733);
  }

  // The lines the reporter wrote; empty when it wrote none.
  std::string read() const { return read_whole_file(folder_.path() / "report"); }

 private:
  TempFolder folder_;
  VariableScope variable_;
  InheritableSignalState signals_;
};

// What the reporter writes for a program started with every signal's default action, an empty
// mask, and a process group of its own.
inline constexpr const char* kDefaultStartState =
    "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nleads its own group\n";
// The same for a program started in a session of its own.
inline constexpr const char* kDefaultStartStateInItsOwnSession =
    "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\nleads its own group\n"
    "leads its own session\n";

}  // namespace nuvari::testing
