/*
 * Cuts a child's error stream into lines and routes each by the marker it begins with. LineReader
 * yields the lines, AuditRecorder decodes audit payloads and stores them over a connection kept
 * between events, and read_http_sidecar_stderr joins the two in a loop that runs until the pipe
 * ends. The two functions that open the database resolve the same path and differ in the
 * connection they give.
 */
#include "application/desktop_runtime/runtime_stream.h"

#include <unistd.h>

#include <cerrno>

#include "infrastructure/logging/log.h"
#include "infrastructure/sqlite/audit_records.h"
#include "support/base64.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kHttpAuditWarning = "[WARN] MCP HTTP監査イベントを保存できませんでした: ";

// A line shorter than the marker is safe here: substr clamps the length, and the comparison is
// then false.
bool starts_with(std::string_view line, std::string_view marker) { return line.substr(0, marker.size()) == marker; }

}  // namespace

// Serves what is already pending before reading more, so one read can answer several calls. With
// "a\r\nb" pending, the first call gives "a"; "b" follows only once its LF arrives or the stream
// ends.
bool LineReader::next(std::string& line) {
  while (true) {
    const auto end = pending_.find('\n');
    if (end != std::string::npos || (ended_ && !pending_.empty())) {
      // This view points into `pending_`, so the line must be copied out before the erase below.
      std::string_view raw(pending_.data(), end == std::string::npos ? pending_.size() : end);
      if (end != std::string::npos && !raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
      line = is_valid_utf8(raw) ? std::string(raw) : decode_utf8_lossy(raw);
      pending_.erase(0, end == std::string::npos ? pending_.size() : end + 1);
      return true;
    }
    if (ended_) return false;
    char buffer[kReadBuffer];
    const ssize_t count = ::read(fd_, buffer, sizeof buffer);
    // A signal interrupted the read; treating that as a failure would cut the stream short.
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      // Goes round once more instead of returning, so that an unterminated last line is still
      // handed out.
      ended_ = true;
      continue;
    }
    pending_.append(buffer, static_cast<std::size_t>(count));
  }
}

Result<FreeJson> decode_audit_payload(std::string_view payload) {
  auto bytes = decode_base64url(payload);
  if (!bytes) return fail("audit payload is not base64url: " + bytes.error());
  // With exceptions switched off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  auto event = FreeJson::parse(*bytes, nullptr, false);
  if (event.is_discarded()) return fail(std::string("audit payload is not JSON"));
  return event;
}

Result<void> AuditRecorder::record(std::string_view payload) {
  // A payload that does not decode fails before the database is touched, so the open connection is
  // kept.
  auto event = decode_audit_payload(payload);
  if (!event) return fail(event.error());
  if (!database_) {
    auto opened = opener_();
    if (!opened) return fail(opened.error());
    database_ = std::move(*opened);
  }
  auto recorded = record_audit_event(*database_, *event);
  if (!recorded) {
    // The next event starts over with a fresh connection, in case this one is what broke.
    database_.reset();
    return fail(recorded.error());
  }
  return {};
}

Result<std::unique_ptr<DesktopDatabase>> open_agent_database() {
  auto path = resolve_database_path(system_folders());
  if (!path) return fail(path.error());
  return open_database(*path);
}

Result<std::unique_ptr<DesktopDatabase>> open_agent_database_reader() {
  auto path = resolve_database_path(system_folders());
  if (!path) return fail(path.error());
  auto reader = open_database_reader(*path);
  if (!reader) return fail(reader.error());
  return std::make_unique<DesktopDatabase>(std::move(*reader), std::move(*path));
}

void read_http_sidecar_stderr(UniqueFd stderr_pipe, RuntimeAckChannel::Sender acks, Channel<bool>::Sender ready,
                              std::filesystem::path log_directory) {
  AuditRecorder audit(open_agent_database);
  LineReader reader(stderr_pipe.get());
  std::string line;
  while (reader.next(line)) {
    if (starts_with(line, kRuntimeAckMarker)) {
      // A malformed acknowledgement is dropped without a log entry, so a waiter hears nothing of
      // it and goes on waiting.
      if (auto ack = parse_runtime_ack(std::string_view(line).substr(kRuntimeAckMarker.size()))) acks.send(*ack);
      continue;
    }
    if (starts_with(line, kRuntimeReadyMarker)) ready.send(true);
    if (starts_with(line, kRuntimeAuditMarker)) {
      auto recorded = audit.record(std::string_view(line).substr(kRuntimeAuditMarker.size()));
      // A failed store is logged and the loop goes on, since the pipe must keep being drained or
      // the child could block on its writes.
      if (!recorded) append_launcher_log(log_directory, std::string(kHttpAuditWarning) + recorded.error());
      continue;
    }
    append_launcher_log(log_directory, line);
  }
}

}  // namespace nuvari
