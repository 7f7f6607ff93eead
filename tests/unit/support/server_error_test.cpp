/*
 * Checks which JSON values from a server count as a message fit to show: short plain strings,
 * trimmed at both ends. Anything else must give nullopt.
 */
#include "support/server_error.h"

#include <gtest/gtest.h>

namespace nuvari {
namespace {

// Builds texts right at the length limit. The Japanese letter takes three bytes in UTF-8, so 200
// of them are 600 bytes and pass only if the limit counts characters.
std::string repeat(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SanitizeServerError, KeepsOnlyShortPlainText) {
  struct Case {
    nlohmann::json value;
    std::optional<std::string> expected;
  };
  // Trimming comes before the length check: 200 letters between two spaces pass.
  const Case cases[] = {
      {"  組織が見つかりません \n", "組織が見つかりません"},
      {"\u3000全角空白\u3000", "全角空白"},
      {repeat("あ", 200), repeat("あ", 200)},
      {repeat("あ", 201), std::nullopt},
      {" " + repeat("a", 200) + " ", repeat("a", 200)},
      {"", std::nullopt},
      {" \t\n\u3000", std::nullopt},
      {"line\nbreak", std::nullopt},
      {"tab\tinside", std::nullopt},
      {"next\u0085line", std::nullopt},
      {"del\u007fete", std::nullopt},
      {"c1\u009fend", std::nullopt},
      {"\u00a0nbsp at the ends is white space\u00a0", "nbsp at the ends is white space"},
      {"<b>bold</b>", std::nullopt},
      {"a > b", std::nullopt},
      {"plain: 50% & \"quoted\"", "plain: 50% & \"quoted\""},
      {5, std::nullopt},
      {nlohmann::json::object({{"error", "x"}}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_server_error(&c.value), c.expected) << c.value.dump();
  // A null pointer is a different case from the pointer to a JSON null in the table.
  EXPECT_EQ(sanitize_server_error(nullptr), std::nullopt);
}

}  // namespace
}  // namespace nuvari
