#include <unistd.h>

#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/deep_links.h"
#include "platform/single_instance.h"

namespace nuvari {
namespace {

TEST(SingleInstanceDirectoryTest, UsesTheRuntimeFolderOrAnOwnerCheckedTemporaryOne) {
  ::setenv("XDG_RUNTIME_DIR", "/run/user/1000", 1);
  EXPECT_EQ(*single_instance_directory("com.nuvari.desktop.v2"), "/run/user/1000/com.nuvari.desktop.v2");
  ::unsetenv("XDG_RUNTIME_DIR");
  ::setenv("TMPDIR", "/tmp", 1);
  EXPECT_EQ(*single_instance_directory("com.nuvari.desktop.v2"),
            "/tmp/com.nuvari.desktop.v2-" + std::to_string(::getuid()));
  ::setenv("XDG_RUNTIME_DIR", "relative/dir", 1);
  EXPECT_EQ(single_instance_directory("app")->parent_path(), "/tmp") << "a relative runtime folder is ignored";
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(SingleInstanceDirectoryTest, AFolderOfAnotherKindIsRefused) {
  char pattern[] = "/tmp/nuvari-instance-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern), nullptr);
  ::setenv("XDG_RUNTIME_DIR", pattern, 1);
  auto app_dir = std::string(pattern) + "/app";
  ASSERT_EQ(::symlink("/tmp", app_dir.c_str()), 0);
  auto claim = claim_single_instance("app", {{"prog"}, "/"});
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("is not a folder of this user"), std::string::npos) << claim.error();
  ::unlink(app_dir.c_str());
  ::rmdir(pattern);
  ::unsetenv("XDG_RUNTIME_DIR");
}

TEST(DeepLinksTest, OnlyALoneUrlOfTheSchemeRaisesTheOpenUrlEvent) {
  const std::string url = "nuvari-v2://connect?org=acme";
  struct Case {
    std::vector<std::string> args;
    bool raises;
  };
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
    EXPECT_EQ(links.handle_second_launch(c.args), c.raises) << c.args.size();
    EXPECT_EQ(opened.size(), c.raises ? 1u : 0u);
    if (c.raises) {
      EXPECT_EQ(opened[0], c.args[1]);
    }
  }
  DeepLinks first("nuvari-v2", {"prog", "--hidden-startup", url});
  EXPECT_EQ(first.current(), std::vector<std::string>{url});
}

}  // namespace
}  // namespace nuvari
