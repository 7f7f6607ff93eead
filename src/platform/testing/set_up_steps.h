#pragma once

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace nuvari::testing
