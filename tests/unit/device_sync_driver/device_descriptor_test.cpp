/*
 * Checks the text a workstation describes itself with. The table test feeds os-release text and a
 * kernel release straight to the formatter, so the cases depend on no machine. The second test
 * goes through a file on disk and the running kernel, and so fixes just the parts that do not
 * vary.
 */
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "application/device_sync_driver/device_descriptor.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

struct OsVersionCase {
  const char* name;
  // The text of the file, not its path; nullopt stands for a file that could not be read.
  std::optional<std::string> os_release;
  std::optional<std::string> kernel;
  std::string expected;
};

TEST(DeviceDescriptor, TheOsVersionIsThePrettyNameAndTheKernelWithinSixtyFourCharacters) {
  const std::string seventy(70, 'x');
  // The limit counts characters: 30 x, a blank and 20 y make 51, which leaves room for 13 Japanese
  // characters, although the line then holds 90 bytes. With 70 x the name alone fills the 64 and
  // the kernel drops out.
  const OsVersionCase cases[] = {
      {"quoted name and kernel", "ID=debian\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "6.1.0-18-amd64",
       "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64"},
      {"single quotes and escapes", "PRETTY_NAME='Ubuntu \\\"24.04\\\" LTS'", "6.8.0", "Ubuntu \"24.04\" LTS 6.8.0"},
      {"unquoted, blanks around", "  PRETTY_NAME=Arch  \n", " 6.9.1-arch1 ", "Arch 6.9.1-arch1"},
      {"no os-release", std::nullopt, "6.1.0", "6.1.0"},
      {"no PRETTY_NAME", "NAME=Debian\n", "6.1.0", "6.1.0"},
      {"nothing at all", std::nullopt, std::nullopt, "unknown"},
      {"blank values", "PRETTY_NAME=\"  \"", "   ", "unknown"},
      {"cut to 64 characters", "PRETTY_NAME=\"" + seventy + "\"", "6.1.0", std::string(64, 'x')},
      {"characters, not bytes", "PRETTY_NAME=\"" + std::string(30, 'x') + "\"",
       std::string(20, 'y') + "日本語のカーネル版ですよ本当に長いです", std::string(30, 'x') + " " +
       std::string(20, 'y') + "日本語のカーネル版ですよ本"},
      {"invalid UTF-8 replaced", "PRETTY_NAME=\"A\xff\"", std::nullopt, "A\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(os_version_line(c.os_release, c.kernel), c.expected) << c.name;
  }
}

TEST(DeviceDescriptor, DescribesTheWorkstationFromTheGivenOsRelease) {
  testing::TempFolder folder;
  const auto path = folder.path() / "os-release";
  // The temporary stream closes at the end of this statement, so the text is on disk before it is
  // read.
  std::ofstream(path) << "PRETTY_NAME=\"Test OS 1\"\n";
  const auto descriptor = describe_device("0.4.21", path);
  // Position 0 makes this a prefix test; the kernel's release after the blank differs by machine.
  EXPECT_EQ(descriptor.os_version.rfind("Test OS 1 ", 0), 0u) << descriptor.os_version;
  EXPECT_EQ(descriptor.app_version, "0.4.21");
  EXPECT_EQ(descriptor.platform, "linux");
  EXPECT_FALSE(descriptor.name.empty());
  // A missing file leaves only the kernel's release.
  EXPECT_EQ(describe_device("0.4.21", folder.path() / "missing").os_version.find("Test OS"), std::string::npos);
}

}  // namespace
}  // namespace nuvari
