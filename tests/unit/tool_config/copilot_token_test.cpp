#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "application/tool_config/copilot_token.h"
#include "platform/testing/fixed_folders.h"
#include "platform/testing/temp_folder.h"
#include "support/time.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class CopilotTokenTest : public ::testing::Test {
 protected:
  CopilotTokenTest() { fs::create_directories(root_.path() / "data" / "com.nuvari.desktop.v2"); }
  void write_token(const std::string& text) {
    std::ofstream(root_.path() / "data" / "com.nuvari.desktop.v2" / "copilot-otlp-token.json")
        << text;
  }
  testing::TempFolder root_;
};

TEST_F(CopilotTokenTest, TheTokenIsValidOnlyStrictlyBeforeItsExpiry) {
  const auto expiry = sys_days(2026y / March / 1) + 8h;
  write_token(R"({"token":"t","expiresAt":")" + format_db_timestamp(expiry) + R"("})");
  const auto path = *copilot_otlp_token_path(testing::FixedFolders(root_.path()));
  EXPECT_EQ(read_valid_copilot_token(path, expiry - 1ns), "t");
  EXPECT_EQ(read_valid_copilot_token(path, expiry), std::nullopt);
  EXPECT_EQ(read_valid_copilot_token(path, expiry + 1s), std::nullopt);
  EXPECT_EQ(copilot_otlp_headers(testing::FixedFolders(root_.path()), expiry - 1s),
            R"({"Authorization":"Bearer t"})");
  EXPECT_EQ(copilot_otlp_headers(testing::FixedFolders(root_.path()), expiry), "{}");
}

TEST_F(CopilotTokenTest, WithoutALocalDataFolderThereIsNoPathAndNoHeader) {
  EXPECT_EQ(copilot_otlp_token_path(testing::FixedFolders(std::nullopt)), std::nullopt);
  EXPECT_EQ(copilot_otlp_headers(testing::FixedFolders(std::nullopt), system_clock::now()), "{}");
  EXPECT_EQ(copilot_otlp_token_path(testing::FixedFolders(fs::path("/r"))),
            "/r/data/com.nuvari.desktop.v2/copilot-otlp-token.json");
}

mode_t permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 07777;
}

TEST(CopilotTokenFile, WriteReadExpireAndRemove) {
  testing::TempFolder root;
  const testing::FixedFolders folders(root.path());
  const auto path = *copilot_otlp_token_path(folders);
  const auto temporary = path.parent_path() / "copilot-otlp-token.json.tmp";
  const auto expiry = sys_days(2031y / May / 2) + 3h + 4min + 5s + 678ms;

  ASSERT_TRUE(write_copilot_otlp_token_file(path, CopilotOtlpToken{"tok\"1", expiry}));
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"token":"tok\"1","expiresAt":"2031-05-02T03:04:05.678+00:00"})");
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(permissions(path.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(temporary));
  EXPECT_EQ(read_valid_copilot_token(path, expiry - 1s), "tok\"1");
  EXPECT_EQ(copilot_otlp_headers(folders, expiry - 1s), R"({"Authorization":"Bearer tok\"1"})");
  EXPECT_EQ(read_valid_copilot_token(path, expiry), std::nullopt);

  // A leftover temporary file of another mode does not pass its mode on to the token.
  std::ofstream(temporary) << "half";
  fs::permissions(temporary, fs::perms(0644));
  ASSERT_TRUE(write_copilot_otlp_token_file(path, CopilotOtlpToken{"tok-2", expiry}));
  EXPECT_EQ(permissions(path), 0600u);
  EXPECT_EQ(read_valid_copilot_token(path, expiry - 1s), "tok-2");

  std::ofstream(temporary) << "half";
  ASSERT_TRUE(write_copilot_otlp_token_file(path, std::nullopt));
  EXPECT_FALSE(fs::exists(path));
  EXPECT_FALSE(fs::exists(temporary));
  remove_copilot_otlp_token_file(path);  // nothing left to remove is no failure
  EXPECT_EQ(copilot_otlp_headers(folders, expiry - 1s), "{}");
}

TEST(CopilotTokenFile, ReportsAFolderItCannotCreate) {
  testing::TempFolder root;
  std::ofstream(root.path() / "data") << "a file where the folder should be";
  const auto path = *copilot_otlp_token_path(testing::FixedFolders(root.path()));
  const auto written = write_copilot_otlp_token_file(path, CopilotOtlpToken{"t", system_clock::now()});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Not a directory");
}

TEST(CopilotTokenFile, NeverWritesThroughALinkAtTheTemporaryName) {
  testing::TempFolder root;
  const auto path = *copilot_otlp_token_path(testing::FixedFolders(root.path()));
  fs::create_directories(path.parent_path());
  const auto elsewhere = root.path() / "elsewhere";
  std::ofstream(elsewhere) << "untouched";
  fs::create_symlink(elsewhere, path.parent_path() / "copilot-otlp-token.json.tmp");
  EXPECT_FALSE(write_copilot_otlp_token_file(path, CopilotOtlpToken{"t", system_clock::now()}));
  std::ifstream in(elsewhere);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "untouched");
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace nuvari
