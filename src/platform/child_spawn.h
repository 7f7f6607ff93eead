#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <tl/expected.hpp>

#include "platform/unique_fd.h"

namespace nuvari {

// Where one of a child's standard streams goes.
struct StreamPlan {
  enum class Kind {
    kPipe,        // a pipe whose other end the parent gets (close-on-exec)
    kNull,        // /dev/null
    kDescriptor,  // a copy of the parent's `descriptor`
  };
  Kind kind = Kind::kNull;
  int descriptor = -1;

  static constexpr StreamPlan pipe() { return {Kind::kPipe, -1}; }
  static constexpr StreamPlan null() { return {Kind::kNull, -1}; }
  static constexpr StreamPlan given(int descriptor) { return {Kind::kDescriptor, descriptor}; }
};

// Where the child finds `SpawnPlan::passed_descriptor`: the first one after the standard streams.
inline constexpr int kPassedDescriptor = 3;

// The process group a child starts in.
enum class ProcessGroup {
  // A group of its own, which the parent ends as a whole. On a terminal it is a background job:
  // the terminal's Ctrl+C does not reach it, and a change of the terminal's settings stops it.
  kOwn,
  // A group of its own made the foreground job of `SpawnPlan::terminal` before the program runs,
  // as a shell runs a job: for a program that asks the user there (pkexec's text prompt), which
  // may then set the terminal up and alone takes the terminal's Ctrl+C. The parent takes the
  // terminal back once it has ended.
  kForeground,
  // A session of its own, with no controlling terminal: a program that would ask on a terminal
  // the parent does not hold in the foreground cannot, and so never stops for it.
  kOwnSession,
};

// What to start and what it gets of the parent.
struct SpawnPlan {
  // An absolute path (never looked up in PATH); it is also the child's argv[0].
  std::filesystem::path program;
  // The arguments after argv[0].
  std::vector<std::string> arguments;
  // The child's whole environment ("NAME=value").
  std::vector<std::string> environment;
  StreamPlan input;
  StreamPlan output;
  StreamPlan error;
  // A descriptor of the parent's that the child gets as kPassedDescriptor (-1: none).
  int passed_descriptor = -1;
  ProcessGroup group = ProcessGroup::kOwn;
  // With kForeground: a descriptor of the controlling terminal whose foreground the child takes.
  int terminal = -1;
};

// A started child: its pid, which is also its process group's (and its session's with
// kOwnSession), and the parent's end of each stream planned as a pipe (empty for the others).
struct SpawnedChild {
  pid_t pid = -1;
  UniqueFd input;
  UniqueFd output;
  UniqueFd error;
};

// The one way the agent starts a program. The child gets its standard streams as planned, the
// passed descriptor, and nothing else of the parent's: every other descriptor is closed, since a
// library may open one without close-on-exec (Debian 12's libcurl does so for its sockets on
// other threads). A given descriptor is the parent's as it was before the call, even one with the
// number of a standard stream that the plan replaces; one that is not open fails the call (EBADF)
// before anything is made, since a pipe of the same call could otherwise take its number. The
// child starts with every signal's default action (the agent ignores SIGPIPE), an empty signal
// mask, and in the process group its plan names. The caller waits for it. The error is the
// system's reason the program could not start.
tl::expected<SpawnedChild, std::error_code> spawn_child(const SpawnPlan& plan);

// The running process's environment with `overrides` ("NAME=value") replacing or adding variables.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides);

}  // namespace nuvari
