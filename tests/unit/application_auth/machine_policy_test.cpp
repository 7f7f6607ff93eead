/*
 * Policy files are written to a temporary folder with a chosen mode, owner and content, then read
 * back through read_policy_file. A file that fails the ownership, permission or format rules gives
 * a policy with empty members rather than an error. The tests run as root because a file they
 * create is then owned by root.
 */
#include "platform/machine_policy.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

// A policy file counts only when root owns it, so these tests need to run as root (as CI does).
class MachinePolicyTest : public ::testing::Test {
 protected:
  // GTEST_SKIP in SetUp also keeps the test body from running, so the chown and ownership checks
  // are not reached without root.
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root: policy files count only when root owns them";
  }

  std::filesystem::path write(const std::string& text, mode_t mode = 0644) {
    const auto path = dir_.path() / "desktop-policy.json";
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // path is returned.
    std::ofstream(path, std::ios::trunc) << text;
    // The umask can narrow the mode of a new file, and truncating an existing one keeps its old
    // mode, so the exact mode is set afterwards. A test that writes twice depends on this.
    EXPECT_EQ(chmod(path.c_str(), mode), 0);
    return path;
  }
  testing::TempFolder dir_;
};

TEST_F(MachinePolicyTest, ReadsStringMembersAsStored) {
  const auto policy = read_policy_file(
      write(R"({"managerUrl":" https://acme.orgs.nuvari.test/t/acme ","organizationCode":"ACME","other":1})"));
  EXPECT_EQ(policy.manager_url, " https://acme.orgs.nuvari.test/t/acme ");
  EXPECT_EQ(policy.organization_code, "ACME");
}

TEST_F(MachinePolicyTest, OtherTypesCountAsAbsent) {
  const auto policy = read_policy_file(write(R"({"managerUrl":["x"],"organizationCode":null})"));
  EXPECT_FALSE(policy.manager_url);
  EXPECT_FALSE(policy.organization_code);
}

// Reading rights do not matter, write rights do: 0600 passes, while 0664 lets the group write and
// 0646 lets others write. The chown case keeps mode 0644, leaving the owner as the sole
// difference.
TEST_F(MachinePolicyTest, IgnoresFilesItCannotTrust) {
  const std::string text = R"({"managerUrl":"https://policy.example"})";
  EXPECT_TRUE(read_policy_file(write(text, 0600)).manager_url);
  EXPECT_FALSE(read_policy_file(write(text, 0664)).manager_url);
  EXPECT_FALSE(read_policy_file(write(text, 0646)).manager_url);
  const auto foreign = write(text);
  ASSERT_EQ(chown(foreign.c_str(), 1000, 0), 0);
  EXPECT_FALSE(read_policy_file(foreign).manager_url);
  EXPECT_FALSE(read_policy_file(dir_.path()).manager_url);
  EXPECT_FALSE(read_policy_file(dir_.path() / "missing.json").manager_url);
}

TEST_F(MachinePolicyTest, IgnoresWhatIsNoJsonObject) {
  // The byte 0xFF cannot occur in UTF-8. The last text is a well-formed object, set apart by its
  // length of over 70000 bytes.
  const std::string texts[] = {"", "[]", "\"https://x\"", "{", std::string("{\"managerUrl\":\"\xff\"}"),
                                 "{\"managerUrl\":\"" + std::string(70000, 'a') + "\"}"};
  for (const auto& text : texts) {
    EXPECT_FALSE(read_policy_file(write(text)).manager_url) << text.substr(0, 20);
  }
}

}  // namespace
}  // namespace nuvari
