/*
 * Decides which URLs may receive telemetry; text that does not parse or names no host is refused
 * first.
 */
#include "application/tool_config/otlp_endpoint.h"

#include "support/url.h"

namespace nuvari {

bool is_allowed_otlp_endpoint(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !url->host() || !is_https_or_loopback_http(*url)) return false;
  return url->username().empty() && url->password().empty() && !url->query() && !url->fragment();
}

}  // namespace nuvari
