/*
 * Checks the text form of 2000 generated version 4 UUIDs, and that they differ from each other.
 */
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "support/uuid.h"

namespace nuvari {
namespace {

TEST(UuidTest, EveryDrawHasTheVersion4ShapeAndNoneRepeats) {
  // Each check over many draws: a fixed bit wrongly set shows up within a few hundred.
  const struct {
    const char* name;
    // The lambdas capture nothing, so they convert to plain function pointers.
    bool (*holds)(const std::string&);
  } checks[] = {
      {"36 characters", [](const std::string& t) { return t.size() == 36; }},
      {"hyphens after 8, 12, 16 and 20 digits",
       [](const std::string& t) {
         for (std::size_t i = 0; i < t.size(); ++i) {
           // The indexes count the earlier hyphens too: 12 digits and one hyphen come before index
           // 13.
           if ((i == 8 || i == 13 || i == 18 || i == 23) != (t[i] == '-')) return false;
         }
         return true;
       }},
      {"lower-case hexadecimal digits only",
       [](const std::string& t) {
         return t.find_first_not_of("0123456789abcdef-") == std::string::npos;
       }},
      {"version 4 as the 13th digit", [](const std::string& t) { return t[14] == '4'; }},
      {"variant 8, 9, a or b as the 17th digit",
       [](const std::string& t) { return std::string("89ab").find(t[19]) != std::string::npos; }},
  };
  std::set<std::string> seen;
  std::set<char> variants;
  for (int draw = 0; draw < 2000; ++draw) {
    const auto text = new_uuid_v4();
    // The length check comes first and stops the test on failure, so the later checks may index
    // characters 14 and 19.
    for (const auto& check : checks) ASSERT_TRUE(check.holds(text)) << check.name << ": " << text;
    EXPECT_TRUE(seen.insert(text).second) << "repeated " << text;
    variants.insert(text[19]);
  }
  // With 2000 draws, a missing digit points to a fixed bit, not to chance.
  EXPECT_EQ(variants.size(), 4u) << "all four variant digits occur";
}

}  // namespace
}  // namespace nuvari
