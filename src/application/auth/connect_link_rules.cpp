/*
 * Turns the text of a link into a connection target, a rejection with its reason, or the answer
 * that it is some other link. validate_connect_link parses the link, then normalises the manager
 * parameter, parses that again and tests it against the organisation domain. Only then does it
 * settle the organisation code, which may come from the query, the manager's path or both.
 */
#include "application/auth/connect_link_rules.h"

#include "application/auth/manager_url.h"
#include "application/auth/organization_code_rules.h"
#include "support/form_encoding.h"

namespace nuvari {
namespace {

constexpr std::string_view kConnectScheme = "nuvari-v2";
constexpr std::string_view kConnectHost = "connect";

// The path code of "/t/{code}", when the path has that form.
std::optional<std::string> path_code(const Url& url) {
  const std::string path = url.pathname();
  if (path.rfind("/t/", 0) != 0) return std::nullopt;
  // The rest is returned unchecked: "/t/" gives an empty code and "/t/a/b" gives "a/b", so a
  // caller has to test it as a slug.
  return path.substr(3);
}

bool ends_with(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap around for a text shorter than
  // the suffix.
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

ConnectLinkRejected rejected(std::string reason) { return ConnectLinkRejected{std::move(reason)}; }

bool names_connect(const Url& url) { return url.scheme() == kConnectScheme && url.host() == kConnectHost; }

}  // namespace

bool is_allowed_manager_url(const Url& url, std::string_view organization_domain) {
  if (!url.username().empty() || !url.password().empty()) return false;
  const std::string path = url.pathname();
  if (path != "/") {
    const auto code = path_code(url);
    if (!code || !is_valid_organization_slug(*code)) return false;
  }
  // The added dot makes the match end at a label: for "example.com", "a.example.com" passes, while
  // "example.com" and "badexample.com" do not.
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

bool is_connect_link(std::string_view link) {
  const auto url = Url::parse(link);
  // An unparsable link counts as a connect link, in step with validate_connect_link, which rejects
  // it instead of answering NotAConnectLink.
  return !url || names_connect(*url);
}

ConnectLinkValidation validate_connect_link(std::string_view link, std::string_view organization_domain) {
  const auto url = Url::parse(link);
  if (!url) return rejected("invalid url");
  if (!names_connect(*url)) return NotAConnectLink{};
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
  // The path was tested as a slug by is_allowed_manager_url. With "/t/acme", a missing
  // organisation parameter yields "acme" and a different one rejects the link; with "/" the
  // parameter alone decides.
  if (auto from_path = path_code(*parsed_manager)) {
    if (code && *code != *from_path) return rejected("organization does not match the manager path");
    code = std::move(from_path);
  }
  return ConnectTarget{std::move(*manager_url), std::move(code)};
}

}  // namespace nuvari
