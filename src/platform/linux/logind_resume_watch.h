#pragma once

#include <functional>
#include <memory>

namespace nuvari {

// Listens on the system bus for logind's PrepareForSleep(false), which it sends when the machine
// has woken from suspend or hibernation, and calls `on_resume` each time. The calls run on the
// thread-default main context of the thread that made the watch (the main loop's, when the shell
// makes it). Without a system bus, or without logind on it, nothing is ever called.
class LogindResumeWatch {
 public:
  explicit LogindResumeWatch(std::function<void()> on_resume);
  ~LogindResumeWatch();
  LogindResumeWatch(const LogindResumeWatch&) = delete;
  LogindResumeWatch& operator=(const LogindResumeWatch&) = delete;

  struct Subscription;

 private:
  std::shared_ptr<Subscription> subscription_;
};

}  // namespace nuvari
