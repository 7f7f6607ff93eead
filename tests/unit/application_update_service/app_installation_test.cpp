/*
 * Checks how the updater recognises the kind of installation an executable belongs to. The
 * per-user lookup takes the app root and an executable path and yields the root, the running
 * version and the path inside that version's folder, or nothing. The system package test judges a
 * bare path.
 */
#include "application/update_service/app_installation.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

namespace nuvari {
namespace {

namespace fs = std::filesystem;

TEST(AppInstallation, FindsThePerUserInstallationTheExecutableRunsFrom) {
  std::string pattern = (fs::temp_directory_path() / "nuvari-install-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path root = fs::path(pattern) / "app";
  fs::create_directories(root / "0.4.21/bin");
  // The link target is relative, so it is resolved from the app root itself.
  fs::create_directory_symlink("0.4.21", root / "current");
  fs::create_directories(root.parent_path() / "elsewhere");

  struct Case {
    fs::path executable;
    std::optional<fs::path> inside;
  };
  // An executable counts when it lies inside a version folder, at any depth: 0.4.21/bin/x gives
  // bin/x. Directly in the root, in an .incoming- folder or outside the root it does not. None of
  // these executables is created, so the answer must not depend on the file being there.
  const Case cases[] = {
      {root / "0.4.21/nuvari_desktop_v2", fs::path("nuvari_desktop_v2")},
      {root / "0.4.21/bin/nuvari_desktop_v2", fs::path("bin/nuvari_desktop_v2")},
      {root / "nuvari_desktop_v2", std::nullopt},
      {root / ".incoming-1/nuvari_desktop_v2", std::nullopt},
      {root.parent_path() / "elsewhere/nuvari_desktop_v2", std::nullopt},
      {"/opt/nuvari/nuvari_desktop_v2", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_per_user_installation(root, c.executable);
    ASSERT_EQ(found.has_value(), c.inside.has_value()) << c.executable;
    if (found) {
      // The root comes back with links resolved; the two spellings differ where the temporary
      // folder is itself reached through a link.
      EXPECT_EQ(found->root, fs::canonical(root));
      EXPECT_EQ(found->executable_in_version, *c.inside);
      EXPECT_EQ(found->running_version, "0.4.21");
    }
  }
  fs::remove(root / "current");
  EXPECT_FALSE(find_per_user_installation(root, root / "0.4.21/nuvari_desktop_v2"))
      << "no current link";
  fs::remove_all(pattern);
}

// The path is compared after ".." is resolved and by whole folder names, so nuvari-other does not
// pass as nuvari.
TEST(AppInstallation, TellsTheSystemPackageApart) {
  EXPECT_TRUE(runs_from_system_package("/opt/nuvari/nuvari_desktop_v2"));
  EXPECT_TRUE(runs_from_system_package("/opt/nuvari/bin/../nuvari_desktop_v2"));
  EXPECT_FALSE(runs_from_system_package("/opt/nuvari-other/nuvari_desktop_v2"));
  EXPECT_FALSE(runs_from_system_package(
      "/home/u/.local/share/com.nuvari.desktop.v2/app/0.4.21/nuvari_desktop_v2"));
}

}  // namespace
}  // namespace nuvari
