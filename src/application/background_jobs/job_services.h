#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// What the background jobs call of the rest of the agent. The running agent wires its own
// operations; tests script them and drive the waits themselves.
struct BackgroundJobServices {
  // True when the sign-in tokens were renewed, false when nothing was due.
  std::function<Result<bool>()> refresh_session_if_due;
  // True when any MCP connector's stored credentials changed.
  std::function<Result<bool>()> refresh_connector_oauth_tokens;
  // The upload's report, with at least "synced" and "failed".
  std::function<Result<FreeJson>()> upload_audit_logs;
  // How many MCP server rows changed their PII policy or distribution.
  std::function<Result<std::uint64_t>()> sync_catalog_pii_policies;
  std::function<Result<void>()> run_device_sync;
  // An MCP runtime update run on the blocking pool and awaited.
  std::function<Result<void>()> await_runtime_update;
  // The same update run on the calling thread.
  std::function<Result<void>()> update_runtime_directly;
  // Writes one line of app.log; a failure is ignored.
  std::function<void(std::string_view level, std::string_view message,
                     const std::optional<FreeJson>& context)>
      log;
  // Runs `next` once `delay` has passed, holding no worker thread meanwhile.
  std::function<void(std::chrono::seconds delay, std::function<void()> next)> after;
};

// The services a job keeps until its loop ends with the process.
using BackgroundJobs = std::shared_ptr<const BackgroundJobServices>;

}  // namespace nuvari
