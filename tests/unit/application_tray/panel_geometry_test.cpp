#include <limits>

#include <gtest/gtest.h>

#include "application/tray/panel_geometry.h"

namespace nuvari {
namespace {

constexpr PhysicalSize kPanel{360, 480};
constexpr WorkArea area(std::int32_t x, std::int32_t y, std::uint32_t width, std::uint32_t height) {
  return {{x, y}, {width, height}};
}
constexpr WorkArea kFullHd = area(0, 0, 1920, 1040);  // task bar at the bottom

struct AnchorCase {
  const char* name;
  PhysicalRect anchor;
  PhysicalSize panel;
  WorkArea area;
  PhysicalPosition expected;
};

void PrintTo(const AnchorCase& row, std::ostream* out) { *out << row.name; }

class PanelAnchorTest : public ::testing::TestWithParam<AnchorCase> {};

TEST_P(PanelAnchorTest, PlacesThePanelNextToTheIcon) {
  const auto& c = GetParam();
  EXPECT_EQ(panel_position_for_anchor(c.anchor, c.panel, c.area), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Geometry, PanelAnchorTest,
    ::testing::Values(
        // Centred on the icon, above it with a 4-pixel gap.
        AnchorCase{"centred_above", {1000, 1010, 24, 24}, kPanel, kFullHd, {832, 526}},
        // 1800 + 12 − 180 = 1632 passes the right limit 1920 − 360 − 8 = 1552.
        AnchorCase{"right_limit", {1800, 1010, 24, 24}, kPanel, kFullHd, {1552, 526}},
        // 0 + 12 − 180 = −168 passes the left limit 8.
        AnchorCase{"left_limit", {0, 1010, 24, 24}, kPanel, kFullHd, {8, 526}},
        // A work area narrower than the panel plus both margins: the left edge wins.
        AnchorCase{"narrow_work_area", {100, 500, 24, 24}, kPanel, area(50, 0, 300, 1040), {58, 528}},
        // The icon's centre exactly on the work area's centre (520): not above it, so the panel
        // goes above the icon.
        AnchorCase{"exact_vertical_centre", {500, 508, 24, 24}, kPanel, kFullHd, {332, 24}},
        // One pixel higher: the icon is in the upper half and the panel goes below it.
        AnchorCase{"just_above_centre", {500, 507, 24, 24}, kPanel, kFullHd, {332, 535}},
        // Task bar at the top: below the icon.
        AnchorCase{"task_bar_at_top", {1000, 4, 24, 24}, kPanel, area(0, 32, 1920, 1048), {832, 32}},
        // Below the icon but the panel would pass the bottom edge: moved up to it.
        AnchorCase{"kept_above_bottom_edge", {1000, 300, 24, 24}, {360, 900}, area(0, 0, 1920, 1040), {832, 140}},
        // Taller than the work area: the top edge wins over the bottom edge.
        AnchorCase{"taller_than_work_area", {1000, 900, 24, 24}, {360, 900}, area(0, 100, 1920, 600), {832, 100}},
        // Work area on a second monitor with a negative origin.
        AnchorCase{"negative_origin", {-300, 1050, 24, 24}, kPanel, area(-1920, 0, 1920, 1080), {-468, 566}},
        // Halves round away from zero: x = 10.5 → 11 (icon width 1 at 190), y = −10.5 → −11.
        AnchorCase{"halves_away_from_zero", {190, -10.5 + 480 + 4, 1, 0}, kPanel, area(-4000, -4000, 8000, 8000),
                   {11, -11}}),
    ::testing::PrintToStringParamName());

TEST(PanelGeometry, RoundsHalvesAwayFromZeroAndSaturates) {
  struct Case {
    double value;
    std::int32_t expected;
  };
  for (const auto& c : {Case{10.5, 11}, Case{-10.5, -11}, Case{10.49, 10}, Case{-0.4, 0}, Case{1e12, INT32_MAX},
                        Case{-1e12, INT32_MIN}, Case{std::numeric_limits<double>::infinity(), INT32_MAX},
                        Case{2147483647.4, INT32_MAX}, Case{-2147483648.6, INT32_MIN}}) {
    EXPECT_EQ(round_to_screen_coordinate(c.value), c.expected) << c.value;
  }
}

TEST(PanelGeometry, ClampsTheHeightWithoutRounding) {
  struct Case {
    double requested;
    double expected;
  };
  for (const auto& c : {Case{50, 120}, Case{1000, 720}, Case{480.4, 480.4}, Case{120, 120}, Case{720, 720},
                        Case{119.99, 120}, Case{-5, 120}}) {
    EXPECT_DOUBLE_EQ(clamp_panel_height(c.requested), c.expected) << c.requested;
  }
}

TEST(PanelGeometry, ScalesTheRequestedSizeToPhysicalPixels) {
  struct Case {
    LogicalSize size;
    double scale;
    PhysicalSize expected;
  };
  for (const auto& c : {Case{{360, 200}, 1.0, {360, 200}}, Case{{360, 480.4}, 1.0, {360, 480}},
                        Case{{360, 333.5}, 1.0, {360, 334}}, Case{{360, 300}, 2.0, {720, 600}},
                        Case{{360, 120}, 1.5, {540, 180}}}) {
    EXPECT_EQ(physical_panel_size(c.size, c.scale), c.expected) << c.size.height << " at " << c.scale;
  }
}

}  // namespace
}  // namespace nuvari
