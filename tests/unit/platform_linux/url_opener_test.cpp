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

// A stand-in xdg-open on PATH: its exit status is the opener's answer.
TEST(UrlOpenerTest, XdgOpensFailureIsReportedAndItsArgumentIsTheUrlAlone) {
  ::unsetenv("NUVARI_TEST_CONFIG");
  const auto dir = fs::temp_directory_path() / ("nuvari-xdg-open-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const auto argument = dir / "argument";
  ::setenv("PATH", dir.c_str(), 1);
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", ""},
      {"exit 3", "xdg-open could not open the address (exit status 3)"},
      {"kill -9 $$", "xdg-open could not open the address (exit status 137)"},
  };
  for (const auto& [body, error] : cases) {
    {
      std::ofstream script(dir / "xdg-open");
      script << "#!/bin/sh\nprintf '%s' \"$1\" > '" << argument.string() << "'\n" << body << "\n";
    }
    fs::permissions(dir / "xdg-open", fs::perms::owner_all);
    auto opened = make_url_opener()->open("https://example.com/a b?$(x)");
    EXPECT_EQ(opened ? "" : opened.error(), error) << body;
    std::ifstream in(argument);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()),
              "https://example.com/a b?$(x)");
  }
  fs::remove(dir / "xdg-open");
  EXPECT_FALSE(make_url_opener()->open("https://example.com/")) << "no xdg-open at all";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace nuvari
