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

}  // namespace
}  // namespace nuvari
