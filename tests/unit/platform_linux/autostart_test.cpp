#include <gio/gdesktopappinfo.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/autostart.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

class AutostartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nuvari-autostart-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    ::setenv("XDG_CONFIG_HOME", (root_ / "config home").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }
  fs::path entry() const { return root_ / "config home" / "autostart" / "com.nuvari.desktop.v2.desktop"; }

  fs::path root_;
};

// What a desktop would run: GIO reads the entry (unescaping the string value), the field code
// "%%" becomes "%", and the quoting rules (those of the shell's double quotes) give the argv.
std::string executable_of(const fs::path& entry) {
  GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
  if (info == nullptr) return "";
  std::string commandline = g_app_info_get_commandline(G_APP_INFO(info));
  g_object_unref(info);
  for (auto at = commandline.find("%%"); at != std::string::npos; at = commandline.find("%%", at + 1)) {
    commandline.erase(at, 1);
  }
  gchar** argv = nullptr;
  std::string executable;
  if (g_shell_parse_argv(commandline.c_str(), nullptr, &argv, nullptr)) executable = argv[0];
  g_strfreev(argv);
  return executable;
}

// GIO reads an entry only when its program exists and is executable.
void install_program(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, fs::perms::owner_all);
}

TEST_F(AutostartTest, EnableDisableAndIsEnabled) {
  auto executable = root_ / "Program Files" / "Nuvari app" / "nuvari_desktop_v2";
  install_program(executable);
  auto autostart = make_autostart(executable, {"--hidden-startup"});
  EXPECT_EQ(*autostart->is_enabled(), false);
  ASSERT_TRUE(autostart->disable()) << "disabling what is off succeeds";
  ASSERT_TRUE(autostart->enable());
  EXPECT_EQ(*autostart->is_enabled(), true);
  ASSERT_TRUE(autostart->enable()) << "enabling twice succeeds";
  EXPECT_EQ(fs::status(entry()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  std::ifstream in(entry());
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_NE(text.find("Exec=\"" + executable.string() + "\" --hidden-startup\n"), std::string::npos) << text;
  EXPECT_EQ(executable_of(entry()), executable.string());

  ASSERT_TRUE(autostart->disable());
  EXPECT_EQ(*autostart->is_enabled(), false);
  EXPECT_FALSE(fs::exists(entry()));
}

// An entry counts as enabled only when the desktop would start it.
TEST_F(AutostartTest, AnEntrySwitchedOffInTheDesktopsSettingsCountsAsDisabled) {
  const std::pair<const char*, bool> cases[] = {
      {"[Desktop Entry]\nExec=a\n", true},
      {"[Desktop Entry]\nExec=a\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=a\nHidden = true\n", false},
      {"[Desktop Entry]\nExec=a\nHidden=false\n", true},
      {"[Desktop Entry]\nExec=a\nX-GNOME-Autostart-enabled=false\n", false},
      {"[Desktop Entry]\nExec=a\nX-GNOME-Autostart-enabled=true\n", true},
      // Keys of another group or in a comment do not switch the entry off.
      {"[Desktop Entry]\nExec=a\n[Desktop Action x]\nHidden=true\n", true},
      {"[Desktop Entry]\nExec=a\n#Hidden=true\n", true},
  };
  auto autostart = make_autostart("/usr/bin/nuvari_desktop_v2", {"--hidden-startup"});
  fs::create_directories(entry().parent_path());
  for (const auto& [text, enabled] : cases) {
    std::ofstream(entry(), std::ios::trunc) << text;
    EXPECT_EQ(autostart->is_enabled().value(), enabled) << text;
  }
}

TEST_F(AutostartTest, AnExecutablePathWithReservedCharactersSurvivesTheQuoting) {
  // ("%" is covered by the Exec table: GIO looks the program up before it expands "%%".)
  for (std::string folder : {"plain", "with space", "quote\"d", "dollar$sign", "back\\slash", "tick`"}) {
    auto executable = root_ / folder / "nuvari_desktop_v2";
    install_program(executable);
    ASSERT_TRUE(make_autostart(executable, {"--hidden-startup"})->enable());
    EXPECT_EQ(executable_of(entry()), executable.string()) << folder;
  }
}

TEST(DesktopEntryExecTest, QuotesAndEscapesPerTheDesktopEntryRules) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"/usr/bin/nuvari", "--hidden-startup"}, "/usr/bin/nuvari --hidden-startup"},
      {{"/opt/My App/nuvari"}, "\"/opt/My App/nuvari\""},
      {{"/opt/a\"b/n"}, "\"/opt/a\\\\\"b/n\""},
      {{"/opt/a$b/n"}, "\"/opt/a\\\\$b/n\""},
      {{"/opt/a\\b/n"}, "\"/opt/a\\\\\\\\b/n\""},
      {{"/opt/100%/n"}, "/opt/100%%/n"},
      {{""}, "\"\""},
  };
  for (const auto& [argv, exec] : cases) EXPECT_EQ(desktop_entry_exec(argv), exec) << argv[0];
}

}  // namespace
}  // namespace nuvari

namespace nuvari {
namespace {

TEST(DesktopEntryTest, ThePackagedEntryHandlesTheDeepLinkScheme) {
  GKeyFile* file = g_key_file_new();
  ASSERT_TRUE(g_key_file_load_from_file(file, NUVARI_DESKTOP_ENTRY, G_KEY_FILE_NONE, nullptr));
  gsize count = 0;
  gchar** types = g_key_file_get_string_list(file, "Desktop Entry", "MimeType", &count, nullptr);
  std::vector<std::string> mime(types, types + count);
  g_strfreev(types);
  gchar* exec = g_key_file_get_string(file, "Desktop Entry", "Exec", nullptr);
  EXPECT_STREQ(exec, "nuvari_desktop_v2 %u");
  g_free(exec);
  g_key_file_free(file);
  EXPECT_EQ(mime, std::vector<std::string>{"x-scheme-handler/nuvari-v2"});
}

}  // namespace
}  // namespace nuvari
