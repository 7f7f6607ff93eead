#pragma once

#include <cstdint>

namespace nuvari {

// The tray icon's rectangle in physical screen pixels, as last reported by the tray.
struct PhysicalRect {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;

  friend bool operator==(const PhysicalRect&, const PhysicalRect&) = default;
};

// A monitor's work area (the screen less the panels and docks), in physical pixels.
struct WorkArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PanelSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct PanelPosition {
  std::int32_t x = 0;
  std::int32_t y = 0;

  friend bool operator==(const PanelPosition&, const PanelPosition&) = default;
};

inline constexpr double kPanelWidth = 360;
inline constexpr double kPanelMinHeight = 120;
inline constexpr double kPanelMaxHeight = 720;

// Where the panel of outer size `panel` goes next to the icon at `anchor`: centred on the icon,
// kept 8 pixels inside the work area's sides, below the icon when the icon sits in the upper
// half of the work area and above it otherwise, 4 pixels away, and never past the work area's
// bottom or top edge (the top wins).
PanelPosition panel_position_for_anchor(const PhysicalRect& anchor, PanelSize panel,
                                        const WorkArea& area);

// The nearest integer (halves away from zero), saturated to the 32-bit range.
std::int32_t round_to_screen_coordinate(double value);

// The page's requested height held within the panel's limits (no rounding).
double clamp_panel_height(double requested);

}  // namespace nuvari
