/*
 * Checks what becomes of a URL handed to the opener, first through a file named in the test
 * configuration, then through a substitute xdg-open script. The URLs carry spaces, semicolons or
 * `$(...)`, so a shell reading them on the way would change the recorded text.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"
#include "platform/testing/test_config_scope.h"
#include "platform/testing/variable_scope.h"
#include "platform/url_opener.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

#ifdef NUVARI_TEST_HOOKS
TEST(UrlOpenerTest, AHooksBuildRecordsUrlsWhenTheTestConfigurationAsks) {
  testing::TempFolder dir;
  const auto opened = dir.path() / "opened.txt";
  testing::TestConfigScope config(nlohmann::json{{"openedUrlsFile", opened.string()}}.dump());
  auto opener = make_url_opener();
  ASSERT_TRUE(opener->open("https://example.com/a b?c=d;e"));
  ASSERT_TRUE(opener->open("https://example.com/$(touch x)"));
  std::ifstream in(opened);
  std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  EXPECT_EQ(text, "https://example.com/a b?c=d;e\nhttps://example.com/$(touch x)\n");
}
#endif

// A stand-in xdg-open on PATH: its exit status is the opener's answer.
TEST(UrlOpenerTest, XdgOpensFailureIsReportedAndItsArgumentIsTheUrlAlone) {
  testing::TestConfigScope no_config(std::nullopt);
  testing::TempFolder folder;
  const auto& dir = folder.path();
  const auto argument = dir / "argument";
  // PATH holds the temporary folder alone, so an xdg-open installed on the machine cannot answer
  // instead.
  testing::VariableScope path("PATH", dir.string());
  // 137 is 128 + 9: death by SIGKILL is reported as a shell would report it.
  const std::pair<std::string, std::string> cases[] = {
      {"exit 0", ""},
      {"exit 3", "xdg-open could not open the address (exit status 3)"},
      {"kill -9 $$", "xdg-open could not open the address (exit status 137)"},
  };
  for (const auto& [body, error] : cases) {
    {
      // The inner block closes the stream before the script runs: that flushes the text, and Linux
      // refuses to execute a file still open for writing.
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
}

}  // namespace
}  // namespace nuvari
