#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/system_info.h"

namespace nuvari {

// Names this machine together with this user's profile without disclosing either: the SHA-256,
// in lower-case hex, of "nuvari-desktop/machine-id/v1", the machine GUID (trimmed, ASCII letters
// lower-cased) and the profile folder, joined by line feeds. None when the GUID is missing or
// holds no letter or digit other than "0".
std::optional<std::string> compute_machine_id(std::optional<std::string_view> machine_guid,
                                              std::optional<std::string_view> profile_folder);

// The identifier of this process's machine and user, computed on the first call and kept, also
// when absent, for the rest of the process.
const std::optional<std::string>& machine_id();

}  // namespace nuvari
