#include "application/tool_config/otlp_endpoint.h"

#include "support/url.h"

namespace nuvari {
namespace {

// The parser has already normalised the host: lower-cased, an IPv4 address as four decimal numbers
// (a host whose last label is numeric is an address or no URL at all), IPv6 bracketed and
// compressed. So "127.0.0.1.example" stays a domain.
bool is_loopback_ipv4(std::string_view host) {
  int labels = 0;
  for (std::size_t start = 0; start <= host.size(); ++labels) {
    auto end = host.find('.', start);
    if (end == std::string_view::npos) end = host.size();
    const auto label = host.substr(start, end - start);
    if (label.empty() || label.find_first_not_of("0123456789") != std::string_view::npos) return false;
    if (labels == 0 && label != "127") return false;
    start = end + 1;
  }
  return labels == 4;
}

bool is_loopback_host(const std::string& host) {
  return host == "localhost" || host == "[::1]" || is_loopback_ipv4(host);
}

}  // namespace

bool is_allowed_otlp_endpoint(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !url->host()) return false;
  const bool secure = url->scheme() == "https";
  const bool local_plain = url->scheme() == "http" && is_loopback_host(*url->host());
  if (!secure && !local_plain) return false;
  return url->username().empty() && url->password().empty() && !url->query() && !url->fragment();
}

}  // namespace nuvari
