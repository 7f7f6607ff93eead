#include <gtest/gtest.h>

#include "commands/tray/external_url.h"

namespace nuvari {
namespace {

TEST(ExternalUrl, OpensOnlyCleanHttpAndHttpsUrls) {
  struct Case {
    const char* text;
    const char* error;  // nullptr: accepted
  };
  const Case cases[] = {
      {"https://login.nuvari.example/auth?x=1", nullptr},
      {"http://127.0.0.1:8080/", nullptr},
      {"HTTPS://EXAMPLE.COM/Path", nullptr},  // the scheme is compared after parsing
      {"login.nuvari.example/auth", kInvalidUrl},
      {"", kInvalidUrl},
      {"mailto:someone@example.com", kOnlyHttpUrls},
      {"file:///etc/passwd", kOnlyHttpUrls},
      {"https://exa mple.com/", kInvalidUrl},
      {"https:", kInvalidUrl},
      {"nuvari-v2://connect?manager=https://a", kOnlyHttpUrls},
      {"javascript:alert(1)", kOnlyHttpUrls},
      // What the parser would silently drop or trim never reaches the opener.
      {" https://example.com/", kInvalidUrl},
      {"https://example.com/ ", kInvalidUrl},
      {"https://example.com/\n", kInvalidUrl},
      {"https://exa\tmple.com/", kInvalidUrl},
      {"https://example.com/\x01", kInvalidUrl},
      {"https://example.com/\x7f", kInvalidUrl},
      {"https://example.com/\xc2\x85", kInvalidUrl},          // NEL, a C1 control
      {"\xe3\x80\x80https://example.com/", kInvalidUrl},      // ideographic space
      {"https://example.com/\xff", kInvalidUrl},              // not UTF-8
      {"https://example.com/a b", nullptr},                   // an inner space is encoded by the parser
      {"https://example.com/日本語", nullptr},
  };
  for (const auto& c : cases) {
    auto checked = check_external_url(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(checked) << c.text << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.text;
      EXPECT_EQ(checked.error(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace nuvari
