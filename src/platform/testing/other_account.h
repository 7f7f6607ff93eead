#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "platform/testing/child_signals.h"

namespace nuvari::testing {

// Another local account of the machine: `nobody` (uid and gid 65534, no supplementary groups).
// Only root can become it, so tests that need it skip elsewhere.
inline constexpr uid_t kOtherAccount = 65534;

inline bool can_act_as_other_account() { return ::geteuid() == 0; }

// Runs `body` in a child process that has become the other account, and hands back what the body
// answered. A child that could not become it answers "cannot become the other account".
class OtherAccountProcess {
 public:
  explicit OtherAccountProcess(const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    try {
      pid_ = fork_child();
    } catch (...) {
      ::close(pipe_fds[0]);
      ::close(pipe_fds[1]);
      throw;
    }
    if (pid_ == 0) {
      ::close(pipe_fds[0]);
      const bool became = ::setgroups(0, nullptr) == 0 &&
                          ::setresgid(kOtherAccount, kOtherAccount, kOtherAccount) == 0 &&
                          ::setresuid(kOtherAccount, kOtherAccount, kOtherAccount) == 0;
      const std::string answer = became ? body() : "cannot become the other account";
      (void)!::write(pipe_fds[1], answer.data(), answer.size());
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    answer_fd_ = pipe_fds[0];
  }
  OtherAccountProcess(const OtherAccountProcess&) = delete;
  OtherAccountProcess& operator=(const OtherAccountProcess&) = delete;
  ~OtherAccountProcess() { (void)answer(); }

  // What the body answered; waits for the child's end.
  std::string answer() {
    if (answer_fd_ >= 0) {
      char buffer[4096];
      ssize_t got;
      while ((got = ::read(answer_fd_, buffer, sizeof buffer)) > 0)
        answer_.append(buffer, static_cast<std::size_t>(got));
      ::close(answer_fd_);
      answer_fd_ = -1;
    }
    if (pid_ > 0) {
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    return answer_;
  }

 private:
  pid_t pid_ = -1;
  int answer_fd_ = -1;
  std::string answer_;
};

}  // namespace nuvari::testing
