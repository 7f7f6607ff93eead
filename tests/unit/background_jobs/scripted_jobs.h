#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "application/background_jobs/background_jobs.h"
#include "platform/testing/settable_clock.h"

namespace nuvari::testing {

inline constexpr const char* kAuthRequired =
    "AUTH_REQUIRED: 認証セッションがありません。再ログインしてください。";

// The context of a line that reports an error.
inline FreeJson error_context(const std::string& error) { return FreeJson{{"error", error}}; }

struct LogLine {
  std::string level;
  std::string message;
  FreeJson context;  // null when none was given
  bool operator==(const LogLine&) const = default;
};

inline void PrintTo(const LogLine& line, std::ostream* out) {
  *out << line.level << " \"" << line.message << "\" " << line.context.dump();
}

// One call of a scripted operation and the clock's reading when it started.
struct OperationCall {
  std::string operation;
  std::chrono::system_clock::time_point at;
};

// Scripted operations behind the jobs, a settable clock that the waits move, and records of what
// the jobs did. Each operation answers its queued outcomes in order and then its quiet default
// (nothing changed, nothing to upload, success).
class ScriptedJobs {
 public:
  ScriptedJobs();

  std::deque<Result<bool>> session_refreshes;
  std::deque<Result<bool>> connector_refreshes;
  std::deque<Result<FreeJson>> audit_uploads;
  std::deque<Result<std::uint64_t>> pii_syncs;
  std::deque<Result<void>> device_syncs;
  std::deque<Result<void>> runtime_updates;
  // How long a call of the named operation takes on the clock (none: no time).
  std::map<std::string, std::chrono::seconds> durations;
  // The operations whose every call throws std::runtime_error, as a fault deep below them would.
  std::set<std::string> throwing;

  SettableClock clock;
  std::vector<OperationCall> calls;
  std::vector<LogLine> log;

  BackgroundJobs services() const { return services_; }
  // The start times of the calls of `operation`, as offsets from the clock's start.
  std::vector<std::chrono::seconds> call_offsets(const std::string& operation) const;
  std::size_t count(const std::string& operation) const;
  // The wait the job asked for last and has not been run out yet.
  std::optional<std::chrono::seconds> pending_wait() const;
  // Moves the clock past the pending wait and runs what comes after it.
  void run_out_wait();

 private:
  template <class T>
  Result<T> answer(const std::string& operation, std::deque<Result<T>>& queue, Result<T> otherwise);

  std::chrono::system_clock::time_point start_;
  std::optional<std::pair<std::chrono::seconds, std::function<void()>>> pending_;
  BackgroundJobs services_;
};

}  // namespace nuvari::testing
