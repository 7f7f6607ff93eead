#pragma once

#include <exception>
#include <mutex>

namespace nuvari {

// One run at a time of work whose callers all want the same outcome (a device sync, a resume's
// recovery): a caller that arrives during a run starts none of its own and leaves the running
// caller one more cycle, so that what changed meanwhile is still seen, and requests that repeat
// (a one-use refresh token among them) are never sent twice side by side.
class SingleFlightGate {
 public:
  // Runs `cycle` until no caller asked for another meanwhile, and answers true; while another
  // caller runs, answers false at once and leaves that caller one more cycle. A cycle that throws
  // ends the run only once the cycles asked for meanwhile have run (their callers have already
  // returned): then the first throw goes on to this caller. The run never outlives the call.
  template <class Cycle>
  bool run(Cycle&& cycle) {
    if (!try_begin()) return false;
    std::exception_ptr thrown;
    do {
      try {
        cycle();
      } catch (...) {
        if (!thrown) thrown = std::current_exception();
      }
    } while (another_cycle());
    if (thrown) std::rethrow_exception(thrown);
    return true;
  }

 private:
  // True when the caller now holds the run; else its request is noted for one more cycle.
  bool try_begin() {
    std::lock_guard lock(mutex_);
    if (running_) {
      rerun_requested_ = true;
      return false;
    }
    running_ = true;
    return true;
  }

  // After a cycle: true when one was asked for meanwhile (the caller runs it); else the run ends.
  bool another_cycle() {
    std::lock_guard lock(mutex_);
    running_ = rerun_requested_;
    rerun_requested_ = false;
    return running_;
  }

  std::mutex mutex_;
  bool running_ = false;
  bool rerun_requested_ = false;
};

}  // namespace nuvari
