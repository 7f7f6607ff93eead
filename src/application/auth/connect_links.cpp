#include "application/auth/connect_links.h"

#include <memory>

#include "application/auth/connect_confirmation.h"
#include "application/auth/manager_url.h"
#include "application/auth/organization_code.h"
#include "platform/core/state_registry.h"
#include "platform/core/task_pools.h"
#include "platform/deep_links.h"
#include "support/form_encoding.h"

namespace nuvari {
namespace {

constexpr std::string_view kConnectScheme = "nuvari-v2";
constexpr std::string_view kConnectHost = "connect";
constexpr std::string_view kLinkReceived = "Connect link received";
constexpr std::string_view kLinkIgnored = "Connect link ignored: another connection is in progress";
constexpr std::string_view kCouldNotSave = "could not save";

// The path code of "/t/{code}", when the path has that form.
std::optional<std::string> path_code(const Url& url) {
  const std::string path = url.pathname();
  if (path.rfind("/t/", 0) != 0) return std::nullopt;
  return path.substr(3);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

ConnectLinkRejected rejected(std::string reason) { return ConnectLinkRejected{std::move(reason)}; }

void start_link_task(Shell& shell, std::string link) {
  shell.tasks().spawn([&shell, link = std::move(link)] {
    auto environment = connection_environment(shell);
    // Without the database there is nothing a link could change; the application is ending.
    if (environment) handle_connect_link(*environment, link);
  });
}

}  // namespace

bool is_allowed_manager_url(const Url& url, std::string_view organization_domain) {
  if (!url.username().empty() || !url.password().empty()) return false;
  const std::string path = url.pathname();
  if (path != "/") {
    const auto code = path_code(url);
    if (!code || !is_valid_organization_slug(*code)) return false;
  }
  if (!url.host() || !ends_with(*url.host(), "." + std::string(organization_domain))) return false;
  return !url.port().has_value();
}

std::optional<std::string> query_param(const Url& url, std::string_view name) {
  if (!url.query()) return std::nullopt;
  for (auto& [key, value] : parse_form_urlencoded(*url.query())) {
    if (key == name) return std::move(value);
  }
  return std::nullopt;
}

ConnectLinkValidation validate_connect_link(std::string_view link, std::string_view organization_domain) {
  const auto url = Url::parse(link);
  if (!url) return rejected("invalid url");
  if (url->scheme() != kConnectScheme || url->host() != kConnectHost) return NotAConnectLink{};
  const auto manager = query_param(*url, "manager");
  if (!manager) return rejected("manager is missing");
  auto manager_url = validate_manager_url(*manager);
  if (!manager_url) return rejected("manager is not https");
  const auto parsed_manager = Url::parse(*manager_url);
  if (!parsed_manager) return rejected("manager is invalid");
  if (!is_allowed_manager_url(*parsed_manager, organization_domain)) return rejected("manager is not allowed");

  std::optional<std::string> code;
  if (const auto organization = query_param(*url, "organization")) {
    code = normalize_organization_code(*organization);
    if (!is_valid_organization_slug(*code)) return rejected("organization is invalid");
  }
  if (auto from_path = path_code(*parsed_manager)) {
    if (code && *code != *from_path) return rejected("organization does not match the manager path");
    code = std::move(from_path);
  }
  return ConnectTarget{std::move(*manager_url), std::move(code)};
}

void handle_connect_link(const ConnectionEnvironment& environment, std::string_view link) {
  auto validation = validate_connect_link(link, environment.organization_domain);
  if (std::holds_alternative<NotAConnectLink>(validation)) return;
  if (const auto* rejection = std::get_if<ConnectLinkRejected>(&validation)) {
    environment.log_info(kLinkReceived, FreeJson{{"rejected", rejection->reason}});
    environment.show_panel();
    return;
  }
  const auto& target = std::get<ConnectTarget>(validation);
  Result<ConfirmOutcome> outcome = fail("");
  {
    auto attempt = ConnectionAttempt::begin();
    if (!attempt) {
      environment.log_info(kLinkIgnored, std::nullopt);
      return;
    }
    outcome = confirm_connect_target(environment, target);
  }
  const FreeJson context = outcome ? FreeJson{{"managerUrl", target.manager_url},
                                              {"applied", *outcome == ConfirmOutcome::kConnected}}
                                   : FreeJson{{"rejected", kCouldNotSave}};
  environment.log_info(kLinkReceived, context);
  environment.show_panel();
}

Result<void> handle_deep_links(Shell& shell) {
  auto deep_links = shell.state().try_get<DeepLinks>();
  if (!deep_links) return fail("the deep-link service is not available");
  deep_links->on_open_url([&shell](const std::string& link) { start_link_task(shell, link); });
  for (auto& link : deep_links->current()) start_link_task(shell, std::move(link));
  return {};
}

}  // namespace nuvari
