#pragma once

#include <string_view>

namespace nuvari {

// Whether a telemetry tool may be pointed at `text`: an https URL, or an http URL to a literal
// loopback address (is_https_or_loopback_http); never with a user name, a password, a query or a fragment
// (not even an empty one). Port and path are free.
bool is_allowed_otlp_endpoint(std::string_view text);

}  // namespace nuvari
