#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/url_opener.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

#ifdef NUVARI_TEST_HOOKS
TEST(UrlOpenerTest, AHooksBuildRecordsUrlsWhenTheTestConfigurationAsks) {
  auto dir = fs::temp_directory_path() / ("nuvari-opener-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << R"({"openedUrlsFile": ")" + (dir / "opened.txt").string() + R"("})";
  ::setenv("NUVARI_TEST_CONFIG", (dir / "config.json").c_str(), 1);
  auto opener = make_url_opener();
  ASSERT_TRUE(opener->open("https://example.com/a b?c=d;e"));
  ASSERT_TRUE(opener->open("https://example.com/$(touch x)"));
  std::ifstream in(dir / "opened.txt");
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "https://example.com/a b?c=d;e\nhttps://example.com/$(touch x)\n");
  fs::remove_all(dir);
}
#endif

}  // namespace
}  // namespace nuvari
