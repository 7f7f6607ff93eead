#pragma once

#include <cstdint>

#include "platform/shell.h"

namespace nuvari {

inline constexpr double kPanelWidth = 360;
inline constexpr double kPanelMinHeight = 120;
inline constexpr double kPanelMaxHeight = 720;

// Where the panel of outer size `panel` goes next to the icon at `anchor`: centred on the icon,
// kept 8 pixels inside the work area's sides, below the icon when the icon sits in the upper
// half of the work area and above it otherwise, 4 pixels away, and never past the work area's
// bottom or top edge (the top wins).
PhysicalPosition panel_position_for_anchor(const PhysicalRect& anchor, PhysicalSize panel, const WorkArea& area);

// The nearest integer (halves away from zero), saturated to the 32-bit range.
std::int32_t round_to_screen_coordinate(double value);

// The page's requested height held within the panel's limits (no rounding).
double clamp_panel_height(double requested);

// The outer size in physical pixels of a panel of logical size `size` at `scale`.
PhysicalSize physical_panel_size(LogicalSize size, double scale);

}  // namespace nuvari
