/*
 * Stands in for the background job services with scripted answers and a hand-driven clock. Each
 * operation goes through answer, which records the call and takes the next queued result, while
 * after stores a single wait that run_out_wait later releases.
 */
#include "scripted_jobs.h"

#include <algorithm>
#include <stdexcept>

namespace nuvari::testing {

// The operations capture this, so they must not be called once this object is gone. Members are
// initialised in declaration order, so clock has to be declared before start_.
ScriptedJobs::ScriptedJobs() : start_(clock.now()) {
  auto jobs = std::make_shared<BackgroundJobServices>();
  jobs->refresh_session_if_due = [this] {
    return answer<bool>("refresh_session_if_due", session_refreshes, false);
  };
  jobs->refresh_connector_oauth_tokens = [this] {
    return answer<bool>("refresh_connector_oauth_tokens", connector_refreshes, false);
  };
  jobs->upload_audit_logs = [this] {
    return answer<FreeJson>("upload_audit_logs", audit_uploads,
                            FreeJson{{"synced", 0}, {"failed", 0}});
  };
  jobs->sync_catalog_pii_policies = [this] {
    return answer<std::uint64_t>("sync_catalog_pii_policies", pii_syncs, std::uint64_t{0});
  };
  jobs->run_device_sync = [this] { return answer<void>("run_device_sync", device_syncs, {}); };
  jobs->await_runtime_update = [this] {
    return answer<void>("await_runtime_update", runtime_updates, {});
  };
  jobs->update_runtime_directly = [this] {
    return answer<void>("update_runtime_directly", runtime_updates, {});
  };
  jobs->log = [this](std::string_view level, std::string_view message,
                     const std::optional<FreeJson>& context) {
    log.push_back({std::string(level), std::string(message), context.value_or(FreeJson(nullptr))});
  };
  jobs->after = [this](std::chrono::seconds delay, std::function<void()> next) {
    // There is one slot, so two overlapping waits fail loudly instead of one replacing the other.
    if (pending_) throw std::logic_error("a job asked for a second wait before the first ran out");
    pending_.emplace(delay, std::move(next));
  };
  services_ = std::move(jobs);
}

template <class T>
Result<T> ScriptedJobs::answer(const std::string& operation, std::deque<Result<T>>& queue,
                               Result<T> otherwise) {
  // Recorded before the clock moves, so offsets are start times: a 20 s job called at 60 is listed
  // at 60 and ends at 80.
  calls.push_back({operation, clock.now()});
  if (auto duration = durations.find(operation); duration != durations.end())
    clock.advance(duration->second);
  // A throwing call leaves the queue untouched, so its answers remain for later calls.
  if (throwing.contains(operation)) throw std::runtime_error(operation + " threw");
  if (queue.empty()) return otherwise;
  auto outcome = std::move(queue.front());
  queue.pop_front();
  return outcome;
}

std::vector<std::chrono::seconds> ScriptedJobs::call_offsets(const std::string& operation) const {
  std::vector<std::chrono::seconds> offsets;
  for (const auto& call : calls) {
    if (call.operation == operation)
      offsets.push_back(std::chrono::duration_cast<std::chrono::seconds>(call.at - start_));
  }
  return offsets;
}

std::size_t ScriptedJobs::count(const std::string& operation) const {
  return static_cast<std::size_t>(
      std::count_if(calls.begin(), calls.end(),
                    [&](const OperationCall& call) { return call.operation == operation; }));
}

std::optional<std::chrono::seconds> ScriptedJobs::pending_wait() const {
  if (!pending_) return std::nullopt;
  return pending_->first;
}

void ScriptedJobs::run_out_wait() {
  if (!pending_) throw std::logic_error("no job is waiting");
  // Moving the continuation out and emptying the slot first lets next() ask for a new wait;
  // otherwise after would throw.
  auto [delay, next] = std::move(*pending_);
  pending_.reset();
  // The clock moves before next() runs, so its calls are recorded at the end of the wait.
  clock.advance(delay);
  next();
}

}  // namespace nuvari::testing
