#include "lib/command_dispatch.h"

#include <memory>

#include "application/auth/auth_flow_gate.h"
#include "application/auth/auth_state.h"
#include "application/tray/launch_mode.h"
#include "infrastructure/sqlite/database.h"
#include "platform/core/page_bridge.h"
#include "platform/core/task_pools.h"

namespace nuvari {
namespace {

constexpr std::string_view kCommandFailed = "コマンドの実行に失敗しました: ";

bool is_registered(const StateRegistry& registry, Injected object) {
  switch (object) {
    case Injected::kApp: return true;
    case Injected::kLaunchMode: return registry.try_get<LaunchMode>() != nullptr;
    case Injected::kAuthState: return registry.try_get<AuthState>() != nullptr;
    case Injected::kAuthFlowGate: return registry.try_get<AuthFlowGate>() != nullptr;
    case Injected::kConnectorOAuthState: return registry.try_get<ConnectorOAuthState>() != nullptr;
    case Injected::kDesktopDatabase: return registry.try_get<DesktopDatabase>() != nullptr;
  }
  return false;
}

// The arguments in the table's order; the first one that cannot be had ends the call.
Result<CommandCall> obtain_arguments(Shell& shell, const CommandSpec& spec, const Invocation& invocation) {
  for (const auto& injected : spec.injected) {
    if (injected && !is_registered(shell.state(), injected->object)) {
      return fail(StateRegistry::state_not_managed_message(injected->key, spec.name));
    }
  }
  CommandCall call{shell, {}, 0};
  if (const auto& page = spec.page_argument) {
    if (page->type == PageArgumentType::kString) {
      auto text = string_arg(invocation, page->key);
      if (!text) return fail(text.error());
      call.text_argument = std::move(*text);
    } else {
      auto number = number_arg(invocation, page->key);
      if (!number) return fail(number.error());
      call.number_argument = *number;
    }
  }
  return call;
}

// The body's answer; one that throws (an allocation that fails, say) is answered with what it
// threw, so that no command ends the agent without its quit.
Result<RecordJson> run_body(const CommandSpec& spec, CommandCall& call) {
  try {
    return spec.body(call);
  } catch (const std::exception& error) {
    return fail(std::string(kCommandFailed) + error.what());
  }
}

void run_and_answer(Shell& shell, const CommandSpec& spec, const Invocation& invocation, Responder& responder) {
  auto call = obtain_arguments(shell, spec, invocation);
  if (!call) {
    responder.reject(call.error());
    return;
  }
  auto result = run_body(spec, *call);
  if (!result) {
    responder.reject(result.error());
    return;
  }
  responder.resolve(std::move(*result));
}

}  // namespace

CommandHandler make_command_dispatch(Shell& shell, std::span<const CommandSpec> commands) {
  return [&shell, commands](Invocation& invocation) {
    const CommandSpec* spec = find_command(commands, invocation.command);
    if (spec == nullptr) return false;
    if (spec->run == CommandRun::kAtOnce) {
      run_and_answer(shell, *spec, invocation, invocation.responder);
      return true;
    }
    // The task owns what it needs of the call: the pool's queue takes copyable work only.
    auto pending = std::make_shared<Invocation>(std::move(invocation));
    shell.tasks().spawn([&shell, spec, pending] { run_and_answer(shell, *spec, *pending, pending->responder); });
    return true;
  };
}

}  // namespace nuvari
