#pragma once

#include <string>

namespace nuvari {

// A new random UUID text (RFC 9562 version 4): 36 characters, lower-case 8-4-4-4-12. Never fails.
std::string new_uuid_v4();

}  // namespace nuvari
