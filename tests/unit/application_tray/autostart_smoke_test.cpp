/*
 * Drives the autostart smoke run, which reads the current state, remembers it, switches to the
 * opposite, reads again, puts the old state back and reads a last time. The first tests use an
 * in-memory fake that logs its calls and fails on request, so both the report and the exact call
 * order can be checked. A further test runs the same sequence on real desktop entry files in a
 * temporary folder. The last one covers the command-line flag that asks for the run.
 */
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"

#include "application/tray/autostart_smoke.h"

namespace nuvari {
namespace {

// Start at log-on in memory, with failures injected per operation and call.
struct FakeAutostart {
  bool enabled = false;
  // Enable and disable then report success without changing anything, which only the read that
  // follows can reveal.
  bool switch_has_no_effect = false;
  // Filled before a failure is injected, so failing calls appear as well.
  std::vector<std::string> calls;
  std::string fail_read_number;  // "1", "2" or "3": which is_enabled call fails
  bool fail_enable = false;
  bool fail_disable = false;

  // The five functions are, in order, read, enable, disable, remember and put back. They capture
  // this, so the fake must stay in place and outlive the switch.
  AutostartSwitch as_switch() {
    return {[this]() -> Result<bool> {
              calls.push_back("read");
              // The current call is already in the log, so the first read counts as 1. An empty
              // fail_read_number matches no count.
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
            },
            [this]() -> Result<void> {
              calls.push_back("remember");
              remembered = enabled;
              return {};
            },
            [this]() -> Result<void> {
              calls.push_back("put back");
              // Fails before touching the state, so the fake stays switched as after a real failed
              // restore.
              if (fail_put_back) return fail("put back failed");
              enabled = remembered;
              return {};
            }};
  }
  bool remembered = false;
  bool fail_put_back = false;
};

TEST(AutostartSmoke, ReportsAndRestoresEitherState) {
  // The run has to toggle in both directions: from true it disables, from false it enables.
  for (bool initially : {true, false}) {
    FakeAutostart autostart;
    autostart.enabled = initially;
    auto report = run_autostart_smoke(autostart.as_switch());
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(write_json(*report), initially ? R"({"initialEnabled":true,"restored":true,"restoredEnabled":true,"toggledEnabled":false})"
                                             : R"({"initialEnabled":false,"restored":true,"restoredEnabled":false,"toggledEnabled":true})");
    // Looks at the fake itself, so a report that merely claims the restore is not enough.
    EXPECT_EQ(autostart.enabled, initially);
  }
}

TEST(AutostartSmoke, FailuresAreReportedAfterTheRestoreAttempt) {
  struct Case {
    const char* name;
    bool initially;
    std::string fail_read;
    // Applied to enable and disable alike, because the initial state decides which of them is
    // called.
    bool fail_switch;
    bool fail_put_back;
    bool no_effect;
    std::string error;
    std::vector<std::string> calls;
  };
  // A failed first read stops everything, as nothing has been remembered yet. After a failed
  // switch the read in between is skipped but the restore still runs. After a failed restore there
  // is no final read.
  const Case cases[] = {
      {"first_read", false, "1", false, false, false, "read failed", {"read"}},
      {"switch", false, "", true, false, false, "enable failed", {"read", "remember", "enable", "put back", "read"}},
      {"read_after_switch", true, "2", false, false, false, "read failed",
       {"read", "remember", "disable", "read", "put back", "read"}},
      {"restore", true, "", false, true, false, "put back failed", {"read", "remember", "disable", "read", "put back"}},
      {"read_after_restore", false, "3", false, false, false, "read failed",
       {"read", "remember", "enable", "read", "put back", "read"}},
      {"switch_without_effect", false, "", false, false, true, kAutostartNotConfirmed,
       {"read", "remember", "enable", "read", "put back", "read"}},
      // The switch error wins over a failing restore.
      {"switch_and_restore", true, "", true, true, false, "disable failed", {"read", "remember", "disable", "put back"}},
  };
  for (const auto& c : cases) {
    FakeAutostart autostart;
    autostart.enabled = c.initially;
    autostart.fail_read_number = c.fail_read;
    autostart.fail_enable = c.fail_switch;
    autostart.fail_disable = c.fail_switch;
    autostart.fail_put_back = c.fail_put_back;
    autostart.switch_has_no_effect = c.no_effect;
    auto report = run_autostart_smoke(autostart.as_switch());
    ASSERT_FALSE(report) << c.name;
    EXPECT_EQ(report.error(), c.error) << c.name;
    EXPECT_EQ(autostart.calls, c.calls) << c.name;
  }
}

// With the desktop's own entry files: one the user switched off counts as disabled, and the test
// ends with exactly the file it found.
TEST(AutostartSmoke, PutsBackTheEntryItFoundByteForByte) {
  // The autostart folder is looked up below XDG_CONFIG_HOME, so the temporary folder keeps the
  // test away from the user's own entries.
  testing::TempFolder config;
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  const auto entry = config.path() / "autostart" / "com.nuvari.desktop.v2.desktop";
  // Two ways of being switched off: Hidden=true, and the GNOME key set to false with spaces around
  // the equals sign. The mixed line endings and the trailing comment are details that a freshly
  // generated entry would lose.
  const std::string switched_off_entries[] = {
      "[Desktop Entry]\nType=Application\nExec=/opt/nuvari/nuvari_desktop_v2 --hidden-startup\nHidden=true\n",
      "[Desktop Entry]\r\nType=Application\nExec=nuvari_desktop_v2\nX-GNOME-Autostart-enabled = false\n# mine\n",
  };
  for (const auto& found : switched_off_entries) {
    std::filesystem::create_directories(entry.parent_path());
    // Binary mode writes the bytes as given, and truncation drops what the previous round left
    // behind.
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << found;
    // The program path differs from the Exec lines above, so enabling afresh and leaving that file
    // in place would fail the byte comparison.
    auto autostart = make_autostart("/usr/bin/nuvari_desktop_v2", {"--hidden-startup"});
    auto report = run_autostart_smoke(autostart_switch_of(*autostart));
    ASSERT_TRUE(report) << report.error();
    EXPECT_EQ(write_json(*report),
              R"({"initialEnabled":false,"restored":true,"restoredEnabled":false,"toggledEnabled":true})");
    std::ifstream in(entry, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()), found);
  }
  ::unsetenv("XDG_CONFIG_HOME");
}

TEST(AutostartSmoke, RecognisesOnlyTheExactFlag) {
  struct Case {
    std::vector<std::string> args;
    bool expected;
  };
  // The whole argument must match: a value after =, another letter case or a trailing space makes
  // it a different argument.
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
