#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "application/desktop_runtime/runtime_control.h"
#include "infrastructure/sqlite/database.h"
#include "platform/process_launcher.h"
#include "support/json_writer.h"
#include "support/result.h"

// What the runtime child writes on its error stream: acknowledgements, the ready line, audit
// events and free log text, one line each.
namespace nuvari {

inline constexpr std::string_view kRuntimeAckMarker = "@@NUVARI_RUNTIME@@";
inline constexpr std::string_view kRuntimeAuditMarker = "@@NUVARI_AUDIT@@";
inline constexpr std::string_view kRuntimeReadyMarker = "[INFO] Desktop v2 MCP HTTP proxy listening on ";

// Reads a pipe line by line through an 8 KiB buffer. A line ends at LF (a CR right before it is
// dropped); a last line without LF counts. A line that is not valid UTF-8 (an upstream server's
// output in another encoding) is decoded with U+FFFD in place of the bad bytes, so that one such
// line never ends the stream.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // The next line; false at the end of the stream or on a read failure.
  bool next(std::string& line);

 private:
  int fd_;
  std::string pending_;
  bool ended_ = false;
};

// The audit event of an audit line's payload: canonical base64url (no "=", no stray bits) of one
// JSON value.
Result<FreeJson> decode_audit_payload(std::string_view payload);

// Stores audit events through one connection, opened with the full opening procedure on first use
// and again only after a failure: opening checks the whole file and takes the write lock, which is
// far too slow to do for every tool call.
class AuditRecorder {
 public:
  using Opener = std::function<Result<std::unique_ptr<DesktopDatabase>>()>;
  explicit AuditRecorder(Opener opener, std::unique_ptr<DesktopDatabase> database = nullptr)
      : opener_(std::move(opener)), database_(std::move(database)) {}
  // Decodes and stores the payload of one audit line.
  Result<void> record(std::string_view payload);

 private:
  Opener opener_;
  std::unique_ptr<DesktopDatabase> database_;
};

// Opens the database that NUVARI_DESKTOP_NEXT_DB or the agent's folder names.
Result<std::unique_ptr<DesktopDatabase>> open_agent_database();
// A read-only connection of the agent's database, which the agent has opened, migrated and seeded
// at its start: it takes no write lock, so it never waits for another process that holds one.
Result<std::unique_ptr<DesktopDatabase>> open_agent_database_reader();

// The HTTP sidecar's error stream to its end: acknowledgements to `acks`, a signal per ready line to
// `ready` (the line is also logged), audit events to the database, other lines to the launcher log.
// The senders are dropped at the end, which wakes any waiter.
void read_http_sidecar_stderr(UniqueFd stderr_pipe, RuntimeAckChannel::Sender acks, Channel<bool>::Sender ready,
                              std::filesystem::path log_directory);

}  // namespace nuvari
