#pragma once

#include <array>
#include <functional>

namespace nuvari {

// A session's end comes as a signal: a logout or a shutdown (SIGTERM, SIGHUP), `systemctl --user
// stop` or `kill` (SIGTERM), Ctrl-C in a terminal (SIGINT). While this object lives, each of them
// asks for the application's end through `request_end`, on the main loop (a GLib Unix signal
// source on the main thread's context), as a quit does. A second one while the application ends
// ends the process at once: the first may be the one that asked for the end, or one that came
// while an end that a quit asked for ran.
class EndSignals {
 public:
  explicit EndSignals(std::function<void()> request_end);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // The application's end is under way, whatever asked for it (the main loop no longer runs).
  void end_begins();

 private:
  std::function<void()> request_end_;
  bool signalled_ = false;
  std::array<unsigned, 3> sources_{};
};

}  // namespace nuvari
