/*
 * Checks which folder the single-instance socket is placed in, when claiming it is refused, and
 * which arguments of a second launch open a deep link. The folder is chosen from environment
 * variables, which belong to the whole process, so the tests set them just before the call and
 * clear the XDG ones afterwards to keep them out of later tests.
 */
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <variant>

#include <gtest/gtest.h>

#include "platform/deep_links.h"
#include "platform/single_instance.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

// Walks down the order of preference by removing one variable at a time, so each step relies on
// what the earlier ones left set. The runtime folder gets the application's name alone, while the
// data folders get a further "instance" level.
TEST(SingleInstanceDirectoryTest, UsesTheRuntimeFolderOrTheAgentsOwnFolder) {
  // Copied into a string, because the pointer from getenv may not survive the setenv and unsetenv
  // calls below.
  const std::string home = std::getenv("HOME") != nullptr ? std::getenv("HOME") : "";
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(*single_instance_directory("com.nuvari.desktop.v2"), "/run/user/1000/com.nuvari.desktop.v2");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_DATA_HOME", "/home/u/data", 1);
  EXPECT_EQ(*single_instance_directory("com.nuvari.desktop.v2"), "/home/u/data/com.nuvari.desktop.v2/instance");
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  // XDG_DATA_HOME is still set from the step above, so the relative value falls through to it.
  EXPECT_EQ(*single_instance_directory("app"), "/home/u/data/app/instance") << "a relative runtime folder is ignored";
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_DATA_HOME");
  ::setenv("HOME", "/home/u", 1);
  EXPECT_EQ(*single_instance_directory("app"), "/home/u/.local/share/app/instance");
  ::unsetenv("HOME");
  EXPECT_EQ(single_instance_directory("app").error(),
            "no folder for the single-instance socket: neither XDG_RUNTIME_DIR, XDG_DATA_HOME nor HOME is set");
  if (!home.empty()) ::setenv("HOME", home.c_str(), 1);
}

// Without XDG_RUNTIME_DIR the old fallback was a fixed name in the shared temporary folder, which
// another account could create first.
TEST(SingleInstanceDirectoryTest, AFolderAnotherAccountMadeInTheTemporaryFolderDoesNotBlockTheClaim) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  testing::TempFolder sandbox;
  const auto shared_tmp = sandbox.path() / "tmp";
  std::filesystem::create_directory(shared_tmp);
  // The other account must be able to pass through the sandbox to reach the folder inside. Mode
  // 01777 makes that one world-writable with the sticky bit, as /tmp usually is.
  std::filesystem::permissions(sandbox.path(), std::filesystem::perms(0755));
  std::filesystem::permissions(shared_tmp, std::filesystem::perms(01777));
  const auto squatted = shared_tmp / ("app-" + std::to_string(::getuid()));
  // Made with mode 0700 under uid 65534, the folder is owned by another account and closed to
  // ordinary users.
  const std::string make_it = "/usr/bin/setpriv --reuid=65534 --regid=65534 --clear-groups /bin/mkdir -m 0700 " + squatted.string();
  ASSERT_EQ(std::system(make_it.c_str()), 0);
  ::setenv("TMPDIR", shared_tmp.c_str(), 1);
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("XDG_DATA_HOME", (sandbox.path() / "data").c_str(), 1);

  // The variables are cleared straight after the claim and before the assertions, because a failed
  // ASSERT leaves the test at once.
  auto claim = claim_single_instance("app", {{"prog"}, "/"});
  ::unsetenv("TMPDIR");
  ::unsetenv("XDG_DATA_HOME");
  ASSERT_TRUE(claim) << claim.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<SingleInstance>>(*claim));
  const auto folder = sandbox.path() / "data" / "app" / "instance";
  EXPECT_TRUE(std::filesystem::is_socket(folder / "instance.sock"));
  // The claim itself had to create all three levels, down from "data", and each must be open to
  // its owner alone.
  for (const auto& path : {folder, folder.parent_path(), folder.parent_path().parent_path()}) {
    EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all)
        << path;
  }
  std::get<std::unique_ptr<SingleInstance>>(*claim)->release();
}

// A socket path is at most 107 bytes: a longer one is an error that names it, never a truncation.
TEST(SingleInstanceDirectoryTest, ASocketPathTooLongForAUnixSocketFailsClearly) {
  testing::TempFolder sandbox;
  ::unsetenv("XDG_RUNTIME_DIR");
  // Padding to a fixed total keeps the result independent of the sandbox's own length: 120 bytes
  // plus a slash make 121, and "/app/instance/instance.sock" adds 27, giving 148.
  const auto data = sandbox.path() / std::string(120 - sandbox.path().native().size(), 'd');
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  auto claim = claim_single_instance("app", {{"prog"}, "/"});
  ASSERT_FALSE(claim);
  EXPECT_EQ(claim.error(), "the single-instance socket's path is longer than the 107 bytes a Unix socket allows: " +
                               (data / "app" / "instance" / "instance.sock").string() +
                               " (set XDG_RUNTIME_DIR, or a shorter XDG_DATA_HOME)");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(SingleInstanceDirectoryTest, AFolderOfAnotherKindIsRefused) {
  testing::TempFolder runtime;
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  // The link leads to an existing directory, so a check that follows links and merely asks for a
  // directory would accept it.
  ASSERT_EQ(::symlink("/tmp", (runtime.path() / "app").c_str()), 0);
  auto claim = claim_single_instance("app", {{"prog"}, "/"});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("is not a folder of this user"), std::string::npos) << claim.error();
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(DeepLinksTest, OnlyALoneUrlOfTheSchemeRaisesTheOpenUrlEvent) {
  const std::string url = "nuvari-v2://connect?org=acme";
  struct Case {
    std::vector<std::string> args;
    bool raises;
  };
  // The scheme matches in any letter case and needs its colon but no slashes. A longer scheme with
  // the same beginning does not match, and a second argument on either side of the URL stops the
  // event.
  const std::vector<Case> cases = {
      {{"prog", url}, true},
      {{"prog", "Nuvari-V2:connect"}, true},
      {{"prog", url, "--hidden-startup"}, false},
      {{"prog", "--hidden-startup", url}, false},
      {{"prog"}, false},
      {{"prog", "nuvari-v2"}, false},
      {{"prog", "nuvari-v22://x"}, false},
      {{"prog", "https://example.com/"}, false},
  };
  for (const auto& c : cases) {
    DeepLinks links("nuvari-v2", {"prog"});
    std::vector<std::string> opened;
    links.on_open_url([&](const std::string& u) { opened.push_back(u); });
    // The listener must have run by the time this returns, since the count is checked on the next
    // line.
    EXPECT_EQ(links.handle_second_launch(c.args), c.raises) << c.args.size();
    EXPECT_EQ(opened.size(), c.raises ? 1u : 0u);
    if (c.raises) {
      EXPECT_EQ(opened[0], c.args[1]);
    }
  }
  // The process's own start is less strict than a second launch: the same arguments raise nothing
  // above, yet here the URL is found behind the flag.
  DeepLinks first("nuvari-v2", {"prog", "--hidden-startup", url});
  EXPECT_EQ(first.current(), std::vector<std::string>{url});
}

}  // namespace
}  // namespace nuvari
