/*
 * Checks the code that reads the desktop runtime's text streams: cutting them into lines, decoding
 * audit payloads, sorting stderr lines by their marker and storing audit events in SQLite. Test
 * text travels through a real pipe into the reader; the fixture then drains the acknowledgement
 * and ready channels and looks at the launcher log and the audit_log table. The environment
 * variable must name an existing fixture database before a line is read, which SetUp sees to.
 */
#include "application/desktop_runtime/runtime_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "fakes/mcp_runtime_fixture.h"
#include "platform/folders.h"
#include "platform/testing/temp_folder.h"
#include "support/base64.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// A pipe whose read end is handed to the code under test; the bytes are written beforehand by a
// thread of their own, so that a long text never blocks the test.
UniqueFd pipe_with(std::string bytes) {
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  // The thread owns the write end, so the reader meets end of file as soon as the bytes are out
  // and the lambda is destroyed. The text is moved in, so the detached thread needs nothing from
  // the caller's frame.
  std::thread([fd = UniqueFd(fds[1]), bytes = std::move(bytes)] { write_all(fd.get(), bytes); }).detach();
  return UniqueFd(fds[0]);
}

std::vector<std::string> lines_of(const std::string& bytes) {
  auto pipe = pipe_with(bytes);
  LineReader reader(pipe.get());
  std::vector<std::string> lines;
  std::string line;
  while (reader.next(line)) lines.push_back(line);
  return lines;
}

TEST(LineReaderTest, SplitsAtLineFeedsAndDecodesForeignBytesWithoutEndingTheStream) {
  using Lines = std::vector<std::string>;
  // Only a CR directly before the LF is dropped, so "b\rc" keeps its own. A last line counts even
  // without a line feed.
  EXPECT_EQ(lines_of("a\r\nb\rc\nlast"), (Lines{"a", "b\rc", "last"}));
  EXPECT_EQ(lines_of("\n\nx\n"), (Lines{"", "", "x"}));
  // With no LF behind it, the CR is part of the text.
  EXPECT_EQ(lines_of("trailing cr\r"), (Lines{"trailing cr\r"}));
  // Each of the two foreign bytes becomes its own U+FFFD, which is EF BF BD in UTF-8.
  EXPECT_EQ(lines_of("bad \xff\xfe!\nafter\n"), (Lines{"bad \xEF\xBF\xBD\xEF\xBF\xBD!", "after"}));
  const std::string long_line(20'000, 'y');
  EXPECT_EQ(lines_of(long_line + "\nz"), (Lines{long_line, "z"}));
  EXPECT_EQ(lines_of(""), Lines{});
}

TEST(AuditPayloadTest, OnlyCanonicalUnpaddedBase64urlOfJsonDecodes) {
  EXPECT_EQ(decode_audit_payload(encode_base64url(R"({"toolName":"a__b"})")).value(),
            FreeJson({{"toolName", "a__b"}}));
  // "e30" is {}, so "e30=" fails for its padding alone. "e31" would give the same two bytes, but
  // its two unused low bits are 01 instead of 00, so it is not canonical. "a+b/" uses the signs of
  // the standard alphabet.
  for (const char* bad : {"e30=", "a+b/", "e31", "", "!!!!"}) EXPECT_FALSE(decode_audit_payload(bad)) << bad;
  // Valid base64url, but no JSON.
  EXPECT_FALSE(decode_audit_payload(encode_base64url("not json")));
}

class HttpSidecarStderrTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("NUVARI_DESKTOP_NEXT_DB", database().c_str(), 1);
    testing::create_fixture_database(database());
  }
  void TearDown() override { ::unsetenv("NUVARI_DESKTOP_NEXT_DB"); }

  fs::path database() const { return folder_.path() / "desktop-v2.sqlite3"; }
  fs::path logs() const { return folder_.path() / "logs"; }
  std::string launcher_log() const { return read_file(logs() / "mcp-stdio-launcher.log").value_or(""); }

  struct Read {
    std::vector<RuntimeAck> acks;
    int ready = 0;
  };

  // Runs the reader on the calling thread until the stream ends, so the log and the database are
  // complete when this returns.
  Read read(const std::string& stream) {
    auto [ack_sender, acks] = RuntimeAckChannel::make();
    auto [ready_sender, ready] = Channel<bool>::make();
    read_http_sidecar_stderr(pipe_with(stream), std::move(ack_sender), std::move(ready_sender), logs());
    Read result;
    // The reader has ended, so the channels are closed and these return at once.
    const auto now = std::chrono::steady_clock::now();
    while (auto ack = acks.receive_until(now)) result.acks.push_back(*ack);
    while (ready.receive_until(now)) ++result.ready;
    return result;
  }

  testing::TempFolder folder_;
};

TEST_F(HttpSidecarStderrTest, ClassifiesEachLineAndGoesOnAfterForeignBytes) {
  const std::string ready_prefix(kRuntimeReadyMarker);
  const std::string audit = std::string(kRuntimeAuditMarker) + encode_base64url(R"({"toolName":"localtools__echo"})");
  auto outcome = read("@@NUVARI_RUNTIME@@applied:1\r\n"
                      "@@NUVARI_RUNTIME@@x:1:applied\n"
                      "@@NUVARI_RUNTIME@\n" +
                      ready_prefix + "\n" + ready_prefix + "http://127.0.0.1:1/mcp\n" + audit + "\n" +
                      "upstream says \xff\n" + audit + "\n" +
                      "@@NUVARI_AUDIT@@e30=\n"
                      "@@NUVARI_AUDIT@@a+b/\n"
                      "@@NUVARI_RUNTIME@@rejected:2");
  // "applied:1" gives {false, 1} and "rejected:2" gives {true, 2}, the latter although the stream
  // ends without a line feed. "x:1:applied" yields no acknowledgement.
  EXPECT_EQ(outcome.acks, (std::vector<RuntimeAck>{{false, 1}, {true, 2}}));
  // The ready marker counts both alone and with an address behind it.
  EXPECT_EQ(outcome.ready, 2);
  // The event names "localtools__echo", but the row holds only the part after the double
  // underscore.
  EXPECT_EQ(testing::query_number(database(), "SELECT count(*) FROM audit_log WHERE tool_name='echo'"), 2);
  const std::string log = launcher_log();
  const std::string warning = "[WARN] MCP HTTP監査イベントを保存できませんでした: ";
  // Lines that are neither acknowledgements nor audit events pass into the log, including the
  // marker that lacks one "@". The malformed "x:1:applied" line is left out.
  EXPECT_EQ(log.substr(0, log.find(warning)), "@@NUVARI_RUNTIME@\n" + ready_prefix + "\n" + ready_prefix +
                                                  "http://127.0.0.1:1/mcp\nupstream says \xEF\xBF\xBD\n");
  // Four lines passed through plus one warning for each of the two undecodable audit payloads make
  // six.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 6) << log;
  EXPECT_EQ(log.find("@@NUVARI_AUDIT@@"), std::string::npos);
}

TEST_F(HttpSidecarStderrTest, AnAuditEventThatCannotBeStoredIsLoggedAndTheNextOneStillLands) {
  const std::string echo = std::string(kRuntimeAuditMarker) + encode_base64url(R"({"toolName":"localtools__echo"})");
  // Well-formed base64url and JSON; only the type of toolName is wrong.
  const std::string invalid = std::string(kRuntimeAuditMarker) + encode_base64url(R"({"toolName":7})");
  read(echo + "\n" + invalid + "\n" + echo + "\n");
  EXPECT_EQ(testing::query_number(database(), "SELECT count(*) FROM audit_log"), 2);
  EXPECT_NE(launcher_log().find("[WARN] MCP HTTP監査イベントを保存できませんでした: "), std::string::npos);
}

TEST(AuditRecorderTest, OpensItsConnectionOnceAndAgainOnlyAfterAFailure) {
  testing::TempFolder folder;
  const auto path = folder.path() / "desktop-v2.sqlite3";
  testing::create_fixture_database(path);
  int opened = 0;
  AuditRecorder recorder([&]() -> Result<std::unique_ptr<DesktopDatabase>> {
    ++opened;
    // Only the second opening fails, so the test can tell a reused connection from a new attempt.
    if (opened == 2) return fail(std::string("disk gone"));
    return open_database(path);
  });
  const std::string echo = encode_base64url(R"({"toolName":"localtools__echo"})");
  EXPECT_TRUE(recorder.record(echo));
  EXPECT_TRUE(recorder.record(echo));
  EXPECT_EQ(opened, 1);
  // This failure makes the recorder drop its connection: the next record opens again and meets
  // "disk gone", and the one after that makes the third opening.
  EXPECT_FALSE(recorder.record(encode_base64url(R"({"toolName":7})")));
  EXPECT_EQ(recorder.record(echo).error(), "disk gone");
  EXPECT_TRUE(recorder.record(echo));
  EXPECT_EQ(opened, 3);
  // The first two records and the last one; neither failed call leaves a row.
  EXPECT_EQ(testing::query_number(path, "SELECT count(*) FROM audit_log"), 3);
}

}  // namespace
}  // namespace nuvari
