#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "platform/testing/child_signals.h"

namespace nuvari::testing {

// The set-up of something a test needs from the kernel (a FUSE file system, a namespace), done in
// a process of its own, which tells the test through a pipe when a step fails, and ends. A test
// skips only where the machine lacks what it needs or forbids it to the test, which each step
// tells by the errors that mean so; any other failure is a fault of the set-up, and fails the test
// with the step and the kernel's words.

// Why a set-up failed, as its process told the test.
struct SetUpFailure {
  // The machine lacks what was set up, or forbids it to the test: the test skips.
  bool absent = false;
  // The step and the kernel's words.
  std::string words;
};

// A step of a set-up made to fail as though the kernel had answered it with `error`, for the tests
// of the set-ups themselves; no step when `step` is empty.
struct FailedStep {
  std::string_view step;
  int error = 0;
};

// How a set-up's process begins what it tells the test of its failure.
namespace set_up_marks {
inline constexpr std::string_view kAbsent = "absent";
inline constexpr std::string_view kFailed = "failed";
}  // namespace set_up_marks

// The failing steps of a set-up, in its own process, which tells the test on the pipe `told`.
class SetUpSteps {
 public:
  SetUpSteps(int told, FailedStep failed) : told_(told), failed_(failed) {}

  // Goes on when the step `step` was `done`. Otherwise ends this process, telling the test the
  // step and errno's words: as the machine's refusal when errno is one of `absent_on`.
  void check(bool done, const char* step, std::initializer_list<int> absent_on = {}) const {
    int error = errno;
    if (!failed_.step.empty() && failed_.step == step) {
      done = false;
      error = failed_.error;
    }
    if (done) return;
    end(std::find(absent_on.begin(), absent_on.end(), error) != absent_on.end(), step,
        std::strerror(error));
  }

  // Ends this process, telling the test that the step `step` failed: `why`.
  [[noreturn]] void fail(const char* step, const char* why) const { end(false, step, why); }

 private:
  [[noreturn]] void end(bool absent, const char* step, const char* why) const {
    char text[256];
    const std::string_view mark = absent ? set_up_marks::kAbsent : set_up_marks::kFailed;
    const int length = std::snprintf(text, sizeof text, "%.*s %s: %s",
                                     static_cast<int>(mark.size()), mark.data(), step, why);
    [[maybe_unused]] const auto written =
        ::write(told_, text, std::min(static_cast<std::size_t>(length), sizeof text - 1));
    ::_exit(1);
  }

  int told_;
  FailedStep failed_;
};

// The failure that a set-up's process told, when `text` (what it said) tells one.
inline std::optional<SetUpFailure> set_up_failure_in(std::string_view text) {
  for (const bool absent : {true, false}) {
    const std::string_view mark = absent ? set_up_marks::kAbsent : set_up_marks::kFailed;
    if (text.size() > mark.size() && text.substr(0, mark.size()) == mark &&
        text[mark.size()] == ' ')
      return SetUpFailure{absent, std::string(text.substr(mark.size() + 1))};
  }
  return std::nullopt;
}

// Everything written on `fd` until its last writer closed it.
inline std::string read_to_end(int fd) {
  std::string text;
  char buffer[4096];
  ssize_t size = 0;
  while ((size = ::read(fd, buffer, sizeof buffer)) > 0 || (size < 0 && errno == EINTR))
    text.append(buffer, static_cast<std::size_t>(std::max<ssize_t>(size, 0)));
  return text;
}

// What `work` returns, run in a child of the test that ends with it: for the tests of a set-up,
// which take it where the test's own process may not go (another account, a /dev of its own).
inline std::string returned_in_a_child(const std::function<std::string()>& work) {
  int said[2];
  if (::pipe2(said, O_CLOEXEC) != 0) return std::string("pipe2: ") + std::strerror(errno);
  const pid_t child = fork_child_ending_with_the_test();
  if (child == 0) {
    ::close(said[0]);
    const std::string returned = work();
    [[maybe_unused]] const auto written = ::write(said[1], returned.data(), returned.size());
    ::_exit(0);
  }
  ::close(said[1]);
  std::string returned = read_to_end(said[0]);
  ::close(said[0]);
  while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
  }
  return returned;
}

}  // namespace nuvari::testing
