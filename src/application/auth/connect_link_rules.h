#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "application/auth/connection_target.h"
#include "support/url.h"

// The rules of a connect link, nuvari-v2://connect?manager=…&organization=…: which connection
// target it proposes, or why it proposes none. Pure functions of their arguments; connect_links.h
// confirms and applies what they accept.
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

// Whether `link` is a connect link at all, valid or not: one that validate_connect_link answers with
// a target or a rejection.
bool is_connect_link(std::string_view link);

// An organisation's own management server: a host strictly below `organization_domain`, no
// credentials, no explicit port, and the path "/" or "/t/{slug}". The scheme is the caller's to check.
bool is_allowed_manager_url(const Url& url, std::string_view organization_domain);

// The first query pair named exactly `name` (after form decoding), decoded; none without one.
std::optional<std::string> query_param(const Url& url, std::string_view name);

}  // namespace nuvari
