/*
 * Carries links from the platform's deep-link service to a stored target. handle_deep_links gives
 * each link its own task, which builds an environment and runs handle_connect_link: validate, take
 * the single attempt, ask the user, log, and perhaps show the panel. The tasks hold the shell by
 * reference, so it must outlive them.
 */
#include "application/auth/connect_links.h"

#include <memory>

#include "application/auth/connect_confirmation.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "platform/deep_links.h"

namespace nuvari {
namespace {

constexpr std::string_view kLinkReceived = "Connect link received";
constexpr std::string_view kLinkIgnored = "Connect link ignored: another connection is in progress";
constexpr std::string_view kCouldNotSave = "could not save";

void start_link_task(Shell& shell, std::string link) {
  shell.tasks().spawn([&shell, link = std::move(link)] {
    auto environment = connection_environment(shell);
    // Without the database there is nothing a link could change; the application is ending.
    if (environment) handle_connect_link(*environment, link);
  });
}

}  // namespace

void handle_connect_link(const ConnectionEnvironment& environment, std::string_view link) {
  auto validation = validate_connect_link(link, environment.organization_domain);
  if (std::holds_alternative<NotAConnectLink>(validation)) return;
  if (const auto* rejection = std::get_if<ConnectLinkRejected>(&validation)) {
    environment.log_info(kLinkReceived, FreeJson{{"rejected", rejection->reason}});
    return;
  }
  const auto& target = std::get<ConnectTarget>(validation);
  // A placeholder that is never read: the block below either assigns the real outcome or returns.
  Result<ConfirmOutcome> outcome = fail("");
  {
    // The inner scope ends the attempt before the logging and the panel call, so another link can
    // start its own by then.
    auto attempt = ConnectionAttempt::begin();
    if (!attempt) {
      environment.log_info(kLinkIgnored, std::nullopt);
      return;
    }
    outcome = confirm_connect_target(environment, target);
  }
  // "applied" is false both for a cancelled dialog and for a target that may not be changed; an
  // error from the checks, the dialog or the store is logged under one fixed text.
  const FreeJson context = outcome ? FreeJson{{"managerUrl", target.manager_url},
                                              {"applied", *outcome == ConfirmOutcome::kConnected}}
                                   : FreeJson{{"rejected", kCouldNotSave}};
  environment.log_info(kLinkReceived, context);
  // A target that may not be changed refuses the link: the panel stays as it was.
  if (!outcome || *outcome != ConfirmOutcome::kUnavailable) environment.show_panel();
}

Result<void> handle_deep_links(Shell& shell) {
  auto deep_links = shell.state().try_get<DeepLinks>();
  if (!deep_links) return fail("the deep-link service is not available");
  deep_links->on_open_url([&shell](const std::string& link) { start_link_task(shell, link); });
  for (auto& link : deep_links->current()) start_link_task(shell, std::move(link));
  return {};
}

}  // namespace nuvari
