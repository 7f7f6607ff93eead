#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "application/tray/autostart_smoke.h"

namespace nuvari {
namespace {

// Start at log-on in memory, with failures injected per operation and call.
struct FakeAutostart {
  bool enabled = false;
  bool switch_has_no_effect = false;
  std::vector<std::string> calls;
  std::string fail_read_number;  // "1", "2" or "3": which is_enabled call fails
  bool fail_enable = false;
  bool fail_disable = false;

  AutostartSwitch as_switch() {
    return {[this]() -> Result<bool> {
              calls.push_back("read");
              const auto reads = std::count(calls.begin(), calls.end(), "read");
              if (std::to_string(reads) == fail_read_number) return fail("read failed");
              return enabled;
            },
            [this]() -> Result<void> {
              calls.push_back("enable");
              if (fail_enable) return fail("enable failed");
              if (!switch_has_no_effect) enabled = true;
              return {};
            },
            [this]() -> Result<void> {
              calls.push_back("disable");
              if (fail_disable) return fail("disable failed");
              if (!switch_has_no_effect) enabled = false;
              return {};
            }};
  }
};

TEST(AutostartSmoke, ReportsAndRestoresEitherState) {
  for (bool initially : {true, false}) {
    FakeAutostart autostart;
    autostart.enabled = initially;
    auto report = run_autostart_smoke(autostart.as_switch());
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(write_json(*report), initially ? R"({"initialEnabled":true,"restored":true,"restoredEnabled":true,"toggledEnabled":false})"
                                             : R"({"initialEnabled":false,"restored":true,"restoredEnabled":false,"toggledEnabled":true})");
    EXPECT_EQ(autostart.enabled, initially);
  }
}

TEST(AutostartSmoke, FailuresAreReportedAfterTheRestoreAttempt) {
  struct Case {
    const char* name;
    bool initially;
    std::string fail_read;
    bool fail_enable;
    bool fail_disable;
    bool no_effect;
    std::string error;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"first_read", false, "1", false, false, false, "read failed", {"read"}},
      {"switch", false, "", true, false, false, "enable failed", {"read", "enable", "disable", "read"}},
      {"read_after_switch", true, "2", false, false, false, "read failed", {"read", "disable", "read", "enable", "read"}},
      {"restore", true, "", true, false, false, "enable failed", {"read", "disable", "read", "enable"}},
      {"read_after_restore", false, "3", false, false, false, "read failed",
       {"read", "enable", "read", "disable", "read"}},
      {"switch_without_effect", false, "", false, false, true, kAutostartNotConfirmed,
       {"read", "enable", "read", "disable", "read"}},
      // The switch error wins over a failing restore.
      {"switch_and_restore", true, "", true, true, false, "disable failed", {"read", "disable", "enable"}},
  };
  for (const auto& c : cases) {
    FakeAutostart autostart;
    autostart.enabled = c.initially;
    autostart.fail_read_number = c.fail_read;
    autostart.fail_enable = c.fail_enable;
    autostart.fail_disable = c.fail_disable;
    autostart.switch_has_no_effect = c.no_effect;
    auto report = run_autostart_smoke(autostart.as_switch());
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error(), c.error) << c.name;
    EXPECT_EQ(autostart.calls, c.calls) << c.name;
  }
}

TEST(AutostartSmoke, RecognisesOnlyTheExactFlag) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  const Case cases[] = {
      {{"/usr/bin/nuvari_desktop_v2", "--autostart-smoke"}, true},
      {{"/usr/bin/nuvari_desktop_v2", "--hidden-startup", "--autostart-smoke"}, true},
      {{"/usr/bin/nuvari_desktop_v2"}, false},
      {{"/usr/bin/nuvari_desktop_v2", "--autostart-smoke=1"}, false},
      {{"/usr/bin/nuvari_desktop_v2", "--Autostart-smoke"}, false},
      {{"/usr/bin/nuvari_desktop_v2", "--autostart-smoke "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_autostart_smoke_flag(c.args), c.expected) << c.args.back();
}

}  // namespace
}  // namespace nuvari
