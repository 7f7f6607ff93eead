#pragma once

#include <mutex>

namespace nuvari {

// One run at a time of work whose callers all want the same outcome (a device sync, a resume's
// recovery): a caller that arrives during a run starts none of its own and leaves the running
// caller one more cycle, so that what changed meanwhile is still seen, and requests that repeat
// (a one-use refresh token among them) are never sent twice side by side. Never fails. A run is
// held through a SingleFlightRun, which ends it however its holder ends.
class SingleFlightGate {
 private:
  friend class SingleFlightRun;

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

  // The holder ended without finishing its cycle (it threw): the run ends, and the next caller
  // begins one. A cycle asked for meanwhile is that caller's.
  void abandon() {
    std::lock_guard lock(mutex_);
    running_ = false;
    rerun_requested_ = false;
  }

  std::mutex mutex_;
  bool running_ = false;
  bool rerun_requested_ = false;
};

// A caller's try at the gate's run, held until another_cycle answers false or the caller leaves
// its scope, whichever comes first: a cycle that throws leaves no run behind that would keep every
// later caller out.
class SingleFlightRun {
 public:
  explicit SingleFlightRun(SingleFlightGate& gate) : gate_(gate), held_(gate.try_begin()) {}
  SingleFlightRun(const SingleFlightRun&) = delete;
  SingleFlightRun& operator=(const SingleFlightRun&) = delete;
  ~SingleFlightRun() {
    if (held_) gate_.abandon();
  }

  // Whether this caller holds the run.
  bool held() const { return held_; }
  // After a cycle: true when the caller runs one more; else the run ends.
  bool another_cycle() {
    held_ = gate_.another_cycle();
    return held_;
  }

 private:
  SingleFlightGate& gate_;
  bool held_;
};

}  // namespace nuvari
