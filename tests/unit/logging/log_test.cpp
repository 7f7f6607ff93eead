/*
 * Checks the application log and the launcher log against real files in temporary folders. The
 * line formatter is compared with exact JSON text, with the process id and the time passed in so
 * that the result is fixed. Rotation is driven by a table: each row lays out app.log and its
 * numbered files, appends one line, then reads short tags to see where each old file went. The
 * remaining tests go through the writers and the directory lookup, including folders that are
 * missing or blocked by a file.
 */
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "infrastructure/logging/log.h"
#include "platform/testing/fixed_folders.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;

// A file that cannot be opened reads as an empty string, so the caller's comparison fails instead
// of this helper.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

void write(const fs::path& path, const std::string& text) {
  // The temporary stream closes at the end of the statement, so the bytes are in the file before a
  // caller resizes or reads it.
  std::ofstream(path, std::ios::binary) << text;
}

// A file of `size` bytes whose first bytes name it, so that a test can tell where it went.
void make_sized(const fs::path& path, const std::string& tag, std::uintmax_t size) {
  // The tag goes in first because writing truncates the file; resizing then pads it with zero
  // bytes up to the wanted size and leaves the tag at the front.
  write(path, tag);
  fs::resize_file(path, size);
}

// Tags are two bytes long, such as "P_" or "G3". A missing file leaves two zero bytes, which match
// no tag.
std::string tag_of(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string tag(2, '\0');
  in.read(tag.data(), 2);
  return tag;
}

TEST(AppLogLineTest, KeysInSortedOrderWithEscapingAndSortedContext) {
  const auto now = sys_days(2026y / March / 1) + 8h + 15min + 2s + 500ms;
  // The keys are given out of order at both levels, so the expected text proves sorting in the
  // nested object as well.
  FreeJson context = {
      {"zeta", 1}, {"error", "引用 \"x\" \\ y\nz"}, {"alpha", {{"b", 2}, {"a", 1}}}};
  EXPECT_EQ(
      format_app_log_line("warn", "line\nbreak \"quoted\" \\", context, 4242, now),
      R"({"context":{"alpha":{"a":1,"b":2},"error":"引用 \"x\" \\ y\nz","zeta":1},"level":"warn",)"
      R"("message":"line\nbreak \"quoted\" \\","pid":4242,"timestamp":"2026-03-01T08:15:02.500+00:00"})"
      "\n");
  // A missing context is written as null rather than left out, and a time on a whole second has no
  // fraction, where the 500 ms above gave ".500".
  EXPECT_EQ(
      format_app_log_line("info", "Nuvari started", std::nullopt, 1, sys_days(2026y / March / 1)),
      R"({"context":null,"level":"info","message":"Nuvari started","pid":1,"timestamp":"2026-03-01T00:00:00+00:00"})"
      "\n");
  // The byte 0xff is not valid UTF-8. It comes out as U+FFFD, the bytes EF BF BD, so the line can
  // still be parsed as JSON.
  EXPECT_EQ(format_app_log_line("info", "bad \xff", std::nullopt, 1, sys_days(2026y / March / 1)),
            "{\"context\":null,\"level\":\"info\",\"message\":\"bad \xEF\xBF\xBD\",\"pid\":1,"
            "\"timestamp\":\"2026-03-01T00:00:00+00:00\"}\n");
}

struct RotationCase {
  const char* name;
  std::uintmax_t size;                             // of the current file before the append
  std::vector<int> present;                        // numbered files there before
  std::vector<std::pair<int, std::string>> after;  // numbered file → tag of the file now there
  bool rotated;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RotationCase. PrintToStringParamName also builds the test name from it, which limits row names
// to letters, digits and underscores.
void PrintTo(const RotationCase& row, std::ostream* out) { *out << row.name; }

class RotationTest : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotationTest, ShiftsTheNumberedFilesBeforeAppending) {
  const auto& param = GetParam();
  testing::TempFolder dir;
  const auto file = dir.path() / "app.log";
  make_sized(file, "P_", param.size);
  for (int n : param.present)
    make_sized(file.string() + "." + std::to_string(n), "G" + std::to_string(n), 10);

  ASSERT_TRUE(append_log_with_rotation(file, "new line\n"));

  if (param.rotated) {
    EXPECT_EQ(read(file), "new line\n");
  } else {
    // Without a rotation the file only grows, by the 9 bytes of "new line\n".
    EXPECT_EQ(fs::file_size(file), param.size + 9);
  }
  // Runs to 6, one past the highest number in the table, so that a shift which kept a sixth file
  // would be noticed.
  for (int n = 1; n <= 6; ++n) {
    const auto numbered = fs::path(file.string() + "." + std::to_string(n));
    auto expected =
        std::find_if(param.after.begin(), param.after.end(), [&](auto& p) { return p.first == n; });
    if (expected == param.after.end()) {
      EXPECT_FALSE(fs::exists(numbered)) << numbered;
    } else {
      EXPECT_EQ(tag_of(numbered), expected->second) << numbered;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RotationTest,
    ::testing::Values(
        RotationCase{"OneByteBelowTheLimit", kLogRotationBytes - 1, {1}, {{1, "G1"}}, false},
        RotationCase{"AtTheLimit", kLogRotationBytes, {}, {{1, "P_"}}, true},
        RotationCase{"AllFivePresent",
                     kLogRotationBytes,
                     {1, 2, 3, 4, 5},
                     {{1, "P_"}, {2, "G1"}, {3, "G2"}, {4, "G3"}, {5, "G4"}},
                     true},
        RotationCase{"GapsStayGaps",
                     kLogRotationBytes + 5,
                     {1, 3},
                     {{1, "P_"}, {2, "G1"}, {4, "G3"}},
                     true}),
    ::testing::PrintToStringParamName());

// The size is tested before the append, not after it. The first append takes the file from one
// byte below the limit to limit - 1 + 2 = limit + 1 and leaves it in place; the second finds it
// over the limit and moves it to .1.
TEST(RotationCrossingTest, AFileThatCrossesTheLimitRotatesOnTheNextAppend) {
  testing::TempFolder dir;
  const auto file = dir.path() / "app.log";
  make_sized(file, "P_", kLogRotationBytes - 1);
  ASSERT_TRUE(append_log_with_rotation(file, "a\n"));
  EXPECT_FALSE(fs::exists(file.string() + ".1"));
  ASSERT_TRUE(append_log_with_rotation(file, "b\n"));
  EXPECT_EQ(fs::file_size(file.string() + ".1"), kLogRotationBytes + 1);
  EXPECT_EQ(read(file), "b\n");
}

TEST(WriteAppLogTest, AppendsLinesAndNeverFailsItsCaller) {
  testing::TempFolder dir;
  auto state = create_log_state(dir.path() / "com.nuvari.desktop.v2" / "logs");
  ASSERT_TRUE(state) << state.error();
  write_app_log(*state, "info", "Nuvari started", FreeJson{{"version", "0.4.21"}});
  write_app_log(*state, "warn", "second");
  const std::string content = read(state->directory / "app.log");
  std::istringstream lines(content);
  std::string first, second, extra;
  ASSERT_TRUE(std::getline(lines, first));
  ASSERT_TRUE(std::getline(lines, second));
  // A failed third read shows that each call wrote exactly one line.
  EXPECT_FALSE(std::getline(lines, extra));
  auto parsed = FreeJson::parse(first);
  EXPECT_EQ(parsed["context"]["version"], "0.4.21");
  EXPECT_EQ(parsed["pid"], static_cast<std::uint32_t>(::getpid()));
  // A call without a context gives null, as the formatter does for nullopt.
  EXPECT_EQ(FreeJson::parse(second)["context"], nullptr);

  // The directory removed while the application runs: nothing is written and nothing is created.
  fs::remove_all(state->directory);
  write_app_log(*state, "info", "lost");
  EXPECT_FALSE(fs::exists(state->directory));

  // app.log that cannot be opened for appending (a folder stands in its place): still no failure.
  fs::create_directories(state->directory / "app.log");
  write_app_log(*state, "info", "lost too");
  EXPECT_TRUE(fs::is_directory(state->directory / "app.log"));
}

TEST(LauncherLogTest, RecreatesItsDirectoryAndWritesLinesUnchanged) {
  testing::TempFolder dir;
  const auto logs = dir.path() / "a" / "logs";
  append_launcher_log(logs, "[INFO] MCP launcher started");
  append_launcher_log(logs, "child line as it came");
  EXPECT_EQ(read(logs / "mcp-stdio-launcher.log"),
            "[INFO] MCP launcher started\nchild line as it came\n");
  // The folder is open to its owner only (0700) and the file is readable and writable by its owner
  // only (0600).
  EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(logs / "mcp-stdio-launcher.log").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(LogDirectoryTest, IsTheAgentFolderJoinedWithLogs) {
  EXPECT_EQ(resolve_log_directory(testing::FixedFolders(fs::path("/u"))).value(),
            "/u/data/com.nuvari.desktop.v2/logs");
  EXPECT_EQ(resolve_log_directory(testing::FixedFolders(std::nullopt)).error(),
            "log directoryを取得できません");
  testing::TempFolder dir;
  std::ofstream(dir.path() / "file") << "x";
  // A regular file stands where a parent folder is needed, so creation fails and the system's
  // error text is passed on.
  EXPECT_EQ(create_log_state(dir.path() / "file" / "logs").error(), "Not a directory");
}

}  // namespace
}  // namespace nuvari
