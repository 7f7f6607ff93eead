#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "application/auth/connection_environment.h"
#include "application/auth/connection_target.h"
#include "platform/shell.h"
#include "support/result.h"
#include "support/url.h"

// Connect links: nuvari-v2://connect?manager=…&organization=… proposes a connection target, which
// the user confirms in a native dialog. A link arrives with the launch arguments or from a second
// launch of the executable.
namespace nuvari {

// Another link of the scheme (such as the sign-in page's return link): no rejection, nothing logged.
struct NotAConnectLink {
  friend bool operator==(const NotAConnectLink&, const NotAConnectLink&) = default;
};

// A connect link that proposes no usable target; the reason reaches only the application log.
struct ConnectLinkRejected {
  std::string reason;
  friend bool operator==(const ConnectLinkRejected&, const ConnectLinkRejected&) = default;
};

using ConnectLinkValidation = std::variant<NotAConnectLink, ConnectLinkRejected, ConnectTarget>;

// The target a link proposes, or why it proposes none.
ConnectLinkValidation validate_connect_link(std::string_view link, std::string_view organization_domain);

// An organisation's own management server: a host strictly below `organization_domain`, no
// credentials, no explicit port, and the path "/" or "/t/{slug}". The scheme is the caller's to check.
bool is_allowed_manager_url(const Url& url, std::string_view organization_domain);

// The first query pair named exactly `name` (after form decoding), decoded; none without one.
std::optional<std::string> query_param(const Url& url, std::string_view name);

// Validates, confirms and logs one link, then shows the panel (except for links that are no
// connect links, and links that arrive while another attempt runs). Blocks until the user answers.
void handle_connect_link(const ConnectionEnvironment& environment, std::string_view link);

// Starts one connect-link task for every link the process was started with and for every link a
// later launch hands over. Called once by the setup step.
Result<void> handle_deep_links(Shell& shell);

}  // namespace nuvari
