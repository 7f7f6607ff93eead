#pragma once

#include <string_view>

// The event that tells the pages to ask for the tray's status again; a header of its own, so that
// the modules whose state the status shows can emit it without the tray's.
namespace nuvari {

inline constexpr std::string_view kTrayStateChanged = "tray-state-changed";

}  // namespace nuvari
