#include "platform/child_spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <vector>

extern char** environ;

namespace nuvari {
namespace {

// The file actions and attributes of one spawn, released however it ends.
class SpawnActions {
 public:
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
};

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// The number the child's file actions copy `descriptor` from. The actions run in order, and one
// that replaces a standard stream must not change what a later one copies: a descriptor with a
// standard stream's number is copied above every number the actions write (the standard streams
// and kPassedDescriptor) first, the copy kept in `copies` until the spawn is done.
tl::expected<int, std::error_code> source_of(int descriptor, std::vector<UniqueFd>& copies) {
  if (descriptor > STDERR_FILENO) return descriptor;
  const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, kPassedDescriptor + 1);
  if (copy < 0) return tl::unexpected(last_error());
  copies.emplace_back(copy);
  return copy;
}

// Plans `stream` of the child: a pipe keeps the child's end in `copies` until the spawn is done
// and hands the parent's end back; the other plans need nothing of the parent's.
tl::expected<UniqueFd, std::error_code> plan_stream(SpawnActions& setup, int stream,
                                                    const StreamPlan& plan,
                                                    std::vector<UniqueFd>& copies) {
  switch (plan.kind) {
    case StreamPlan::Kind::kPipe: {
      int ends[2];
      if (::pipe2(ends, O_CLOEXEC) != 0) return tl::unexpected(last_error());
      const bool child_reads = stream == STDIN_FILENO;
      UniqueFd parent_end(ends[child_reads ? 1 : 0]);
      copies.emplace_back(ends[child_reads ? 0 : 1]);
      auto source = source_of(copies.back().get(), copies);
      if (!source) return tl::unexpected(source.error());
      posix_spawn_file_actions_adddup2(&setup.actions, *source, stream);
      return parent_end;
    }
    case StreamPlan::Kind::kNull:
      posix_spawn_file_actions_addopen(&setup.actions, stream, "/dev/null",
                                       stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
      return UniqueFd();
    case StreamPlan::Kind::kDescriptor: {
      auto source = source_of(plan.descriptor, copies);
      if (!source) return tl::unexpected(source.error());
      posix_spawn_file_actions_adddup2(&setup.actions, *source, stream);
      return UniqueFd();
    }
  }
  return UniqueFd();
}

// Every descriptor of the parent's that the plan names is open: checked before any pipe is made,
// since a pipe would take the lowest free number, a closed one's among them, and the child would
// get that pipe in its place.
tl::expected<void, std::error_code> check_given(const SpawnPlan& plan) {
  const auto open = [](int descriptor) {
    return descriptor >= 0 && ::fcntl(descriptor, F_GETFD) >= 0;
  };
  bool all_open = plan.passed_descriptor < 0 || open(plan.passed_descriptor);
  for (const StreamPlan* stream : {&plan.input, &plan.output, &plan.error})
    all_open =
        all_open && (stream->kind != StreamPlan::Kind::kDescriptor || open(stream->descriptor));
  all_open = all_open && (plan.group != ProcessGroup::kForeground || open(plan.terminal));
  if (!all_open) return tl::unexpected(std::error_code(EBADF, std::generic_category()));
  return {};
}

// The group, or the session, the child starts in. The foreground is taken by the child before any
// stream is planned (a stream's copy may take the terminal's number), and in the child's new group,
// all signals still blocked there, so that the change raises no SIGTTOU.
void plan_group(SpawnActions& setup, const SpawnPlan& plan, short& flags) {
  switch (plan.group) {
    case ProcessGroup::kOwn:
      posix_spawnattr_setpgroup(&setup.attributes, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
      break;
    case ProcessGroup::kForeground:
      posix_spawnattr_setpgroup(&setup.attributes, 0);
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawn_file_actions_addtcsetpgrp_np(&setup.actions, plan.terminal);
      break;
    case ProcessGroup::kOwnSession:
      flags |= POSIX_SPAWN_SETSID;
      break;
  }
}

std::vector<char*> pointers_to(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (auto& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

std::string_view variable_name(std::string_view variable) { return variable.substr(0, variable.find('=')); }

}  // namespace

tl::expected<SpawnedChild, std::error_code> spawn_child(const SpawnPlan& plan) {
  if (auto given = check_given(plan); !given) return tl::unexpected(given.error());
  SpawnActions setup;
  SpawnedChild child;
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  plan_group(setup, plan, flags);
  // The child's ends of its pipes and the copies of given descriptors, closed here once the child
  // has its own.
  std::vector<UniqueFd> copies;
  UniqueFd* const parent_ends[3] = {&child.input, &child.output, &child.error};
  const StreamPlan* const plans[3] = {&plan.input, &plan.output, &plan.error};
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream) {
    auto parent_end = plan_stream(setup, stream, *plans[stream], copies);
    if (!parent_end) return tl::unexpected(parent_end.error());
    *parent_ends[stream] = std::move(*parent_end);
  }
  // Last, when every stream has its descriptor: a pipe end may have the passed one's number. The
  // copy loses close-on-exec (glibc clears it as well when the descriptor already has that number).
  if (plan.passed_descriptor >= 0) {
    auto source = source_of(plan.passed_descriptor, copies);
    if (!source) return tl::unexpected(source.error());
    posix_spawn_file_actions_adddup2(&setup.actions, *source, kPassedDescriptor);
  }
  posix_spawn_file_actions_addclosefrom_np(
      &setup.actions, plan.passed_descriptor >= 0 ? kPassedDescriptor + 1 : kPassedDescriptor);

  // Every signal, glibc's own two below SIGRTMIN as well: sigfillset leaves them out, and
  // posix_spawn would then leave them ignored in the program it starts.
  sigset_t every_signal;
  std::memset(&every_signal, 0xff, sizeof every_signal);
  sigset_t no_signal;
  sigemptyset(&no_signal);
  posix_spawnattr_setsigdefault(&setup.attributes, &every_signal);
  posix_spawnattr_setsigmask(&setup.attributes, &no_signal);
  posix_spawnattr_setflags(&setup.attributes, flags);

  const std::string program = plan.program.string();
  std::vector<std::string> arguments = {program};
  arguments.insert(arguments.end(), plan.arguments.begin(), plan.arguments.end());
  std::vector<std::string> environment = plan.environment;
  const auto argv = pointers_to(arguments);
  const auto envp = pointers_to(environment);
  const int spawned = ::posix_spawn(&child.pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                                    envp.data());
  if (spawned != 0) return tl::unexpected(std::error_code(spawned, std::generic_category()));
  return child;
}

std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    bool replaced = false;
    for (const auto& override : overrides) replaced = replaced || variable_name(override) == variable_name(variable);
    if (!replaced) variables.emplace_back(variable);
  }
  variables.insert(variables.end(), overrides.begin(), overrides.end());
  return variables;
}

}  // namespace nuvari
