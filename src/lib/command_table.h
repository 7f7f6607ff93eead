#pragma once

#include <array>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/state_registry.h"
#include "platform/shell.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// How the dispatch runs a command: on the event-loop thread at once, or as a task on the pool.
enum class CommandRun { kAtOnce, kTask };

// What the dispatch injects into a command besides the page's arguments.
enum class Injected { kApp, kLaunchMode, kAuthState, kAuthFlowGate, kConnectorOAuthState, kDesktopDatabase };

enum class PageArgumentType { kString, kNumber };

struct InjectedArgument {
  std::string_view key;  // names the argument in the framework's error texts
  Injected object;
};

struct PageArgument {
  std::string_view key;
  PageArgumentType type;
};

// One call whose arguments the dispatch has obtained: the shared objects are registered and the
// page's argument has its type.
struct CommandCall {
  Shell& shell;
  std::string text_argument;
  double number_argument = 0;

  // A shared object the command's table row names (obtained, so never missing).
  template <class T>
  T& state() const {
    return *shell.state().try_get<T>();
  }
};

using CommandBody = Result<RecordJson> (*)(CommandCall& call);

// One command of the page: its exact name, how it runs, its arguments in the order in which the
// dispatch obtains them (the injected ones first, then the page's), and its body.
struct CommandSpec {
  std::string_view name;
  CommandRun run;
  std::array<std::optional<InjectedArgument>, 3> injected;
  std::optional<PageArgument> page_argument;
  CommandBody body;
};

// The 22 commands of organisation mode.
std::span<const CommandSpec> organization_commands();

// The four commands of personal mode.
std::span<const CommandSpec> personal_commands();

// The command named exactly `name` (byte for byte, case-sensitive), if `commands` has it.
const CommandSpec* find_command(std::span<const CommandSpec> commands, std::string_view name);

}  // namespace nuvari
