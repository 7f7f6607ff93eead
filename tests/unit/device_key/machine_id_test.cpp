/*
 * Checks the identifier derived from the system's machine GUID and the user's profile path, and
 * where that GUID is read from. The pure function is tested with given inputs; the file lookup
 * runs against a temporary system root set through the test configuration. Reading the GUID looks
 * at the files afresh each time, while machine_id() holds on to its first answer, even an empty
 * one, so the order of calls matters in the test that uses it.
 */
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/device_key/machine_id.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_config_scope.h"
#include "platform/testing/variable_scope.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGuid = "abcdef0123456789abcdef0123456789";
constexpr const char* kExpected = "c538be5990ff43c99a5c88897c653ea071d68b4120419ecde05274c3f1f7fed3";

TEST(MachineIdTest, GuidIsTrimmedAndLowerCasedAndProfileKeptAsIs) {
  // Trimming covers Unicode white space as well: E3 80 80 is the ideographic space and C2 A0 the
  // no-break space. A GUID that is blank or all zeros, with or without hyphens, gives no
  // identifier, and neither does a missing GUID or profile.
  const struct {
    std::optional<std::string> guid;
    std::optional<std::string> profile;
    std::optional<std::string> expected;
  } cases[] = {
      {kGuid, "/home/user", kExpected},
      {" \tABCDEF0123456789abcdef0123456789\n", "/home/user", kExpected},
      {"\xe3\x80\x80" "abcdef0123456789ABCDEF0123456789\xc2\xa0", "/home/user", kExpected},
      // An unconvertible profile byte becomes U+FFFD.
      {kGuid, "/home/\xff", "2b803cbff43d1150a2a7ad18ef438c0c7d161f71000d5e844138a60e5963ffe8"},
      {"00000000-0000-0000-0000-000000000000", "/home/user", std::nullopt},
      {"00000000000000000000000000000000\n", "/home/user", std::nullopt},
      {"", "/home/user", std::nullopt},
      {" \n", "/home/user", std::nullopt},
      {std::nullopt, "/home/user", std::nullopt},
      {kGuid, std::nullopt, std::nullopt},
  };
  for (const auto& test : cases) {
    const auto label = test.guid.value_or("(none)") + " / " + test.profile.value_or("(none)");
    EXPECT_EQ(compute_machine_id(test.guid, test.profile), test.expected) << label;
  }
}

TEST(MachineIdTest, EachMachineAndProfileHasItsOwnIdentifier) {
  const auto a = compute_machine_id(kGuid, "/home/a");
  const auto b = compute_machine_id(kGuid, "/home/b");
  // Differs from kGuid in the first digit only.
  const auto c = compute_machine_id("1bcdef0123456789abcdef0123456789", "/home/a");
  ASSERT_TRUE(a && b && c);
  EXPECT_NE(*a, *b);
  EXPECT_NE(*a, *c);
  for (const auto& id : {*a, *b, *c}) {
    EXPECT_EQ(id.size(), 64u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
}

// Reads the files under a system root of its own. machine_id() keeps its first answer for the
// process, so no other case of this program asks it.
TEST(MachineIdTest, ProcessKeepsTheFirstResultEvenWhenTheGuidAppearsLater) {
  testing::TempFolder folder;
  const fs::path& root = folder.path();
  fs::create_directories(root / "etc");
  fs::create_directories(root / "var/lib/dbus");
  testing::TestConfigScope config(nlohmann::json{{"systemRoot", root.string()}}.dump());
  testing::VariableScope home("HOME", "/home/user");

  EXPECT_EQ(system_info().machine_guid(), std::nullopt);
  // Must come before the files are written: this call fixes the answer for the process as "none".
  EXPECT_EQ(machine_id(), std::nullopt);

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next line reads it. The GUID comes back raw, line feed included; trimming is left to
  // compute_machine_id.
  std::ofstream(root / "var/lib/dbus/machine-id") << "from dbus\n";
  EXPECT_EQ(system_info().machine_guid(), "from dbus\n");
  std::ofstream(root / "etc/machine-id") << kGuid << "\n";
  // Both files exist now, and etc/machine-id wins over the D-Bus copy.
  EXPECT_EQ(system_info().machine_guid(), std::string(kGuid) + "\n");
  EXPECT_EQ(machine_id(), std::nullopt) << "the first result stays for the process";
}

TEST(MachineIdTest, AnEmptySystemdFileFallsBackToTheDbusCopy) {
  testing::TempFolder folder;
  const fs::path& root = folder.path();
  fs::create_directories(root / "etc");
  fs::create_directories(root / "var/lib/dbus");
  testing::TestConfigScope config(nlohmann::json{{"systemRoot", root.string()}}.dump());
  std::ofstream(root / "var/lib/dbus/machine-id") << kGuid << "\n";
  // A file holding only white space counts as empty, so its mere existence does not hide the D-Bus
  // copy.
  for (const char* systemd : {"", "\n", " \t\n"}) {
    std::ofstream(root / "etc/machine-id", std::ios::trunc) << systemd;
    EXPECT_EQ(system_info().machine_guid(), std::string(kGuid) + "\n");
  }
}

}  // namespace
}  // namespace nuvari
