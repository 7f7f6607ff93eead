#pragma once

#include <string_view>

namespace nuvari {

// Whether a telemetry tool may be pointed at `text`: an https URL, or an http URL whose host is
// localhost, a 127.x.x.x address or ::1; never with a user name, a password, a query or a fragment
// (not even an empty one). Port and path are free.
bool is_allowed_otlp_endpoint(std::string_view text);

}  // namespace nuvari
