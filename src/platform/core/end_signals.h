#pragma once

#include <array>
#include <functional>

namespace nuvari {

// A session's end comes as a signal: a logout or a shutdown (SIGTERM, SIGHUP), `systemctl --user
// stop` or `kill` (SIGTERM), Ctrl-C in a terminal (SIGINT). While this object lives, each of them
// asks for the application's end through `request_end`, on the main loop (a GLib Unix signal
// source on the main thread's context), as a quit does. Once one has come, or once the end has
// begun, they take their default action again, so that a second one ends the process at once.
class EndSignals {
 public:
  explicit EndSignals(std::function<void()> request_end);
  ~EndSignals();
  EndSignals(const EndSignals&) = delete;
  EndSignals& operator=(const EndSignals&) = delete;

  // From now on these signals end the process at once: its end is under way.
  void let_signals_end_at_once();

 private:
  std::function<void()> request_end_;
  std::array<unsigned, 3> sources_{};
};

}  // namespace nuvari
