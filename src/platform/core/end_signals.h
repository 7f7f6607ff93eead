#pragma once

#include <functional>

namespace nuvari {

// A session's end comes as a signal: a logout or a shutdown (SIGTERM, and from a session scope's
// stop a SIGHUP right after it), `systemctl --user stop` or `kill` (SIGTERM), Ctrl-C in a terminal
// (SIGINT). While this object lives, the first of them asks for the application's end through
// `request_end`, on the main loop, as a quit does.
//
// An end is bounded and a service manager's SIGKILL after its stop timeout is the backstop, so
// another end signal never cuts an end short, whether a signal or a quit began it: only a person
// who asks twice, the same SIGINT or SIGTERM again (Ctrl-C twice, `kill` twice), ends the process
// at once. A different signal, and a SIGHUP at any time, lets the end finish. That holds from the
// first signal to the process's last moment, past this object's life. A signal inherited as
// ignored (`nohup`, `&` in a non-interactive shell) stays ignored.
class EndSignals {
 public:
  explicit EndSignals(std::function<void()> request_end);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // For an exec that runs the program again: gives each handled signal back its default action
  // (so that one coming from now on ends the process) and answers true, unless an end signal has
  // come, when the process must end instead: then the handling stays and the answer is false.
  bool hand_over_for_exec();

 private:
  std::function<void()> request_end_;
  unsigned source_ = 0;
  bool requested_ = false;
};

}  // namespace nuvari
