#pragma once

#include <cstdint>
#include <string>

namespace nuvari {

// "500 Internal Server Error": the status and its standard reason phrase, or "<unknown status
// code>" in place of the phrase for a status without one.
std::string http_status_text(std::uint16_t status);

// A 2xx status.
constexpr bool is_success_status(std::uint16_t status) { return status >= 200 && status <= 299; }

}  // namespace nuvari
