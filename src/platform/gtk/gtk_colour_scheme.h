#pragma once

#include <optional>

namespace nuvari {

// Makes GTK (and with it the page's prefers-color-scheme) follow the desktop's colour scheme: the
// XDG desktop portal's org.freedesktop.appearance color-scheme when a portal answers, kept up to
// date through its SettingChanged signal; otherwise GTK's own theme settings stay in force.
void follow_desktop_colour_scheme();

// 1 (prefer dark) → true, 2 (prefer light) → false, anything else: no preference.
std::optional<bool> dark_from_portal_value(unsigned value);

}  // namespace nuvari
