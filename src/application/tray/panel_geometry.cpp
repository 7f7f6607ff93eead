/*
 * Computes the tray panel's place and size. Positions are worked out in doubles and become
 * integers only at the end, through round_to_screen_coordinate, so intermediate values may be
 * fractional or negative.
 */
#include "application/tray/panel_geometry.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace nuvari {
namespace {

constexpr double kSideMargin = 8;
constexpr double kIconGap = 4;

}  // namespace

std::int32_t round_to_screen_coordinate(double value) {
  // NaN and values outside the 32-bit range are handled before the cast, whose result would
  // otherwise be undefined.
  if (std::isnan(value)) return 0;
  const double rounded = std::round(value);
  if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
    return std::numeric_limits<std::int32_t>::min();
  }
  if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
    return std::numeric_limits<std::int32_t>::max();
  }
  return static_cast<std::int32_t>(rounded);
}

PhysicalPosition panel_position_for_anchor(const PhysicalRect& anchor, PhysicalSize panel, const WorkArea& area) {
  const double width = panel.width;
  const double height = panel.height;
  const double left = area.position.x;
  const double top = area.position.y;
  const double area_width = area.size.width;
  const double area_height = area.size.height;

  double x = anchor.x + anchor.width / 2 - width / 2;
  // With a work area from 0 to 1920, a 360 wide panel centred on 1910 would start at 1730; this
  // limit moves it to 1552.
  x = std::min(x, left + area_width - width - kSideMargin);
  // The left limit comes last so that a panel wider than the work area starts at its left edge.
  x = std::max(x, left + kSideMargin);

  const bool icon_in_upper_half = anchor.y + anchor.height / 2 < top + area_height / 2;
  double y = icon_in_upper_half ? anchor.y + anchor.height + kIconGap : anchor.y - height - kIconGap;
  y = std::min(y, top + area_height - height);
  // Applied last, so a panel taller than the work area keeps its top edge visible.
  y = std::max(y, top);

  return {round_to_screen_coordinate(x), round_to_screen_coordinate(y)};
}

double clamp_panel_height(double requested) {
  // The argument order matters for NaN: the comparison is false, so max returns the minimum
  // height.
  return std::min(kPanelMaxHeight, std::max(kPanelMinHeight, requested));
}

PhysicalSize physical_panel_size(LogicalSize size, double scale) {
  return {static_cast<std::uint32_t>(std::lround(size.width * scale)),
          static_cast<std::uint32_t>(std::lround(size.height * scale))};
}

}  // namespace nuvari
