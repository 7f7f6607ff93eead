/*
 * Checks what a click on the tray icon does to the panel and the state that decision draws on.
 * decide_panel_toggle() combines the panel's visibility with the time since losing the focus hid
 * it. TrayState hands that time out once per hide, and also keeps the icon's position and whether
 * autostart has been ensured.
 */
#include <chrono>

#include <gtest/gtest.h>

#include "application/tray/panel_toggle.h"
#include "application/tray/tray_state.h"

namespace nuvari {
namespace {

using std::chrono::milliseconds;

struct ToggleCase {
  const char* name;
  std::optional<bool> visible;
  std::optional<milliseconds> since_focus_loss_hide;
  PanelToggleAction expected;
};

// GoogleTest finds this by argument-dependent lookup, and PrintToStringParamName builds the test
// names from it. Row names must therefore be unique and consist of letters, digits and
// underscores.
void PrintTo(const ToggleCase& row, std::ostream* out) { *out << row.name; }

class PanelToggleTest : public ::testing::TestWithParam<ToggleCase> {};

TEST_P(PanelToggleTest, DecidesWhatAClickDoes) {
  const auto& c = GetParam();
  std::optional<std::chrono::steady_clock::duration> since;
  // Assigned only when present, so "no such hide" stays distinct from a hide zero milliseconds
  // ago.
  if (c.since_focus_loss_hide) since = *c.since_focus_loss_hide;
  EXPECT_EQ(decide_panel_toggle(c.visible, since), c.expected);
}

// Visibility is decided first. Otherwise a hide less than 300 ms old swallows the click: 299 is
// ignored, 300 shows the panel.
INSTANTIATE_TEST_SUITE_P(
    Toggle, PanelToggleTest,
    ::testing::Values(ToggleCase{"visible_hides", true, {}, PanelToggleAction::kHide},
                    ToggleCase{"hidden_shows", false, {}, PanelToggleAction::kShow},
                    ToggleCase{"unknown_visibility_shows", std::nullopt, {}, PanelToggleAction::kShow},
                    // The click that took the focus from the panel (which hid it) closes it.
                    ToggleCase{"click_right_after_focus_loss_hide", false, milliseconds(40),
                               PanelToggleAction::kIgnore},
                    ToggleCase{"click_just_inside_window", false, milliseconds(299), PanelToggleAction::kIgnore},
                    ToggleCase{"click_at_window_end", false, milliseconds(300), PanelToggleAction::kShow},
                    ToggleCase{"click_long_after_focus_loss_hide", false, milliseconds(2000),
                               PanelToggleAction::kShow},
                    ToggleCase{"unknown_visibility_after_focus_loss_hide", std::nullopt, milliseconds(10),
                               PanelToggleAction::kIgnore},
                    // A clock that went backwards is no recent hide.
                    ToggleCase{"hide_in_the_future", false, milliseconds(-5), PanelToggleAction::kShow},
                    ToggleCase{"visible_wins_over_recent_hide", true, milliseconds(10), PanelToggleAction::kHide}),
    ::testing::PrintToStringParamName());

TEST(TrayState, AFocusLossHideAnswersOnlyTheFirstToggle) {
  TrayState state;
  // Invented time points instead of the real clock make the 120 ms below exact.
  const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  EXPECT_FALSE(state.take_focus_loss_hide(start));
  state.note_focus_loss_hide(start);
  EXPECT_EQ(state.take_focus_loss_hide(start + milliseconds(120)), milliseconds(120));
  // Taking the hide clears it. Otherwise this second click would see 130 ms and be ignored too.
  EXPECT_FALSE(state.take_focus_loss_hide(start + milliseconds(130)));
}

TEST(TrayState, KeepsTheLatestAnchor) {
  TrayState state;
  EXPECT_FALSE(state.panel_anchor());
  state.set_panel_anchor({1, 2, 3, 4});
  state.set_panel_anchor({5, 6, 7, 8});
  EXPECT_EQ(state.panel_anchor(), (PhysicalRect{5, 6, 7, 8}));
}

TEST(TrayState, EnsuresAutostartUntilItSucceedsOnce) {
  TrayState state;
  int calls = 0;
  // Returns false on the first call (1 == 2) and true on the second, so the attempt has to be
  // repeated.
  state.ensure_autostart([&] { return ++calls == 2; });
  EXPECT_FALSE(state.autostart_ensured());
  state.ensure_autostart([&] { return ++calls == 2; });
  EXPECT_TRUE(state.autostart_ensured());
  state.ensure_autostart([&] { return ++calls == 2; });
  // A count of 3 would mean that the callback ran again after it had succeeded.
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace nuvari
