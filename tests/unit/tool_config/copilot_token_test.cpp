#include <stdlib.h>

#include <fstream>

#include <gtest/gtest.h>

#include "application/tool_config/copilot_token.h"
#include "support/time.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

class Folder final : public Folders {
 public:
  explicit Folder(std::optional<fs::path> base) : base_(std::move(base)) {}
  std::optional<fs::path> local_app_data() const override { return base_; }
  std::optional<fs::path> app_data() const override { return base_; }
  std::optional<fs::path> profile() const override { return base_; }

 private:
  std::optional<fs::path> base_;
};

class CopilotTokenTest : public ::testing::Test {
 protected:
  CopilotTokenTest() {
    std::string pattern = (fs::temp_directory_path() / "nuvari-copilot-XXXXXX").string();
    root_ = ::mkdtemp(pattern.data());
    fs::create_directories(root_ / "com.nuvari.desktop.v2");
  }
  ~CopilotTokenTest() override { fs::remove_all(root_); }
  void write_token(const std::string& text) {
    std::ofstream(root_ / "com.nuvari.desktop.v2" / "copilot-otlp-token.json") << text;
  }
  fs::path root_;
};

TEST_F(CopilotTokenTest, TheTokenIsValidOnlyStrictlyBeforeItsExpiry) {
  const auto expiry = sys_days(2026y / March / 1) + 8h;
  write_token(R"({"token":"t","expiresAt":")" + format_db_timestamp(expiry) + R"("})");
  const auto path = *copilot_otlp_token_path(Folder(root_));
  EXPECT_EQ(read_valid_copilot_token(path, expiry - 1ns), "t");
  EXPECT_EQ(read_valid_copilot_token(path, expiry), std::nullopt);
  EXPECT_EQ(read_valid_copilot_token(path, expiry + 1s), std::nullopt);
  EXPECT_EQ(copilot_otlp_headers(Folder(root_), expiry - 1s), R"({"Authorization":"Bearer t"})");
  EXPECT_EQ(copilot_otlp_headers(Folder(root_), expiry), "{}");
}

TEST_F(CopilotTokenTest, WithoutALocalDataFolderThereIsNoPathAndNoHeader) {
  EXPECT_EQ(copilot_otlp_token_path(Folder(std::nullopt)), std::nullopt);
  EXPECT_EQ(copilot_otlp_headers(Folder(std::nullopt), system_clock::now()), "{}");
  EXPECT_EQ(copilot_otlp_token_path(Folder(fs::path("/d"))),
            "/d/com.nuvari.desktop.v2/copilot-otlp-token.json");
}

}  // namespace
}  // namespace nuvari
