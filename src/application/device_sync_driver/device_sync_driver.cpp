/*
 * Runs device sync as cycles behind a single-flight gate. A cycle notes the sign-out count and the
 * stored policy copies, shows a preparing status unless the stored one is ready, runs the pass
 * with its retries, and turns the outcome into the record it saves. The count taken at the start
 * goes with the guarded writes and is compared again after the pass, so a cycle overtaken by a
 * sign-out returns the stored snapshot instead of its own result.
 */
#include "application/device_sync_driver/device_sync_driver.h"

#include <chrono>
#include <optional>
#include <utility>

#include "application/auth/access_tokens.h"
#include "application/device_sync_driver/device_descriptor.h"
#include "application/device_sync_driver/sync_outcome.h"
#include "application/device_sync_driver/sync_pass.h"
#include "application/tray/tray_status.h"
#include "platform/core/application_context.h"
#include "support/time.h"

namespace nuvari {
namespace {

using Kind = DeviceSyncError::Kind;

bool is(const DeviceSyncResult<DeviceSyncRecord>& outcome, Kind kind) {
  return !outcome && outcome.error().kind == kind;
}

// The pass, again once after the server forgot the registration and once after another
// installation took it over; a refused reset becomes the outcome.
DeviceSyncResult<DeviceSyncRecord> pass_with_retries(DeviceSyncEnvironment& app, const ToolLocations& locations,
                                                     const DeviceDescriptor& descriptor, std::int64_t start_count) {
  auto outcome = sync_device_with_manager(app.session, locations, descriptor, start_count);
  bool reregistered = false;
  bool replaced = false;
  while (true) {
    // Each flag allows its reset once, so at most three passes run: after kReregister and then
    // kReplaced, the third outcome is returned whatever it is, even another kReregister.
    Result<void> (*reset)(sqlite::Connection&) = nullptr;
    if (is(outcome, Kind::kReregister) && !reregistered) {
      reregistered = true;
      reset = clear_device_registration;
    } else if (is(outcome, Kind::kReplaced) && !replaced) {
      replaced = true;
      reset = replace_installation_id;
    } else {
      return outcome;
    }
    if (auto done = guarded_device_write(*app.session.database, start_count, reset); !done) {
      return tl::unexpected(done.error());
    }
    outcome = sync_device_with_manager(app.session, locations, descriptor, start_count);
  }
}

Result<DeviceSyncStatus> run_cycle(DeviceSyncEnvironment& app) {
  auto& database = *app.session.database;
  auto locations = resolve_tool_paths(*app.folders, app.environment);
  if (!locations) return fail(locations.error());
  const auto descriptor = describe_device(app.app_version, app.os_release);
  auto start = load_sync_start_state(database);
  if (!start) return fail(start.error());
  if (start->unreadable_row) {
    app.session.log("warn", "Stored device sync status is unreadable and will be replaced",
                    FreeJson{{"error", *start->unreadable_row}});
  }
  const auto count = start->sign_out_count;
  // Taken from the record before it is overwritten: both the preparing status and the handling of
  // a failed pass draw on these copies.
  const auto copies = policy_copies(start->record);

  // A ready status stays in place while the pass runs; only a missing or non-ready one is replaced
  // by the preparing state.
  if (!start->record || start->record->state != DeviceSyncState::kReady) {
    DeviceSyncRecord preparing;
    preparing.state = DeviceSyncState::kPreparing;
    preparing.tools = copies.tools;
    preparing.checked_at = format_db_timestamp(std::chrono::system_clock::now());
    preparing.desktop = copies.desktop;
    preparing.content_capture = copies.content_capture;
    preparing.copilot_policy = copies.copilot_policy;
    // Guarded: after a sign-out this would bring back the previous session's policy.
    auto saved = save_sync_status_guarded(database, count, preparing);
    // A refusal because of a sign-out does not end the cycle here; the pass gets the same count,
    // and the checks after it settle the result.
    if (!saved && saved.error().kind != Kind::kSignedOut) return fail(saved.error().message);
  }

  auto outcome = pass_with_retries(app, *locations, descriptor, count);
  if (is(outcome, Kind::kSignedOut)) return load_device_sync_snapshot(database);
  // Must come before the outcome is acted on: after a sign-out during the pass even its error is
  // stale, and neither the expired-session event nor the revocation handling below may run for it.
  auto unchanged = sign_out_count_unchanged(database, count);
  if (!unchanged) return fail(unchanged.error());
  if (!*unchanged) return load_device_sync_snapshot(database);
  if (is(outcome, Kind::kSessionRevoked)) {
    auto stands = emit_auth_session_expired(app.session, outcome.error().session_generation);
    if (!stands) return fail(stands.error());
    // A newer set holds the cache (a sign-in, or a renewal, since the pass took its token): the
    // answer is not its, and a later pass reports on it.
    if (!*stands) return load_device_sync_snapshot(database);
  }
  DeviceSyncRecord record;
  if (outcome) {
    record = std::move(*outcome);
  } else {
    auto handled = handle_device_revoked(database, *locations, outcome.error(), copies);
    if (!handled) return fail(handled.error());
    record = std::move(*handled);
  }
  auto saved = save_sync_status_guarded(database, count, record);
  // Only a kMessage error is returned as a failure; after any other refusal the snapshot read
  // below reports what is stored.
  if (!saved && saved.error().kind == Kind::kMessage) return fail(saved.error().message);
  return load_device_sync_snapshot(database);
}

}  // namespace

SingleFlightGate& device_sync_gate() {
  static SingleFlightGate gate;
  return gate;
}

Result<DeviceSyncStatus> run_device_sync(DeviceSyncEnvironment& app) {
  std::optional<Result<DeviceSyncStatus>> last;
  // The gate can call this again for callers that arrived meanwhile. Each cycle overwrites `last`,
  // and a failed one does not notify the tray.
  const bool ran = app.gate->run([&app, &last] {
    last = run_cycle(app);
    if (*last) app.tray_state_changed();
  });
  if (!ran) return load_device_sync_snapshot(*app.session.database);
  // Every cycle ended (a throw would have gone on from the run): the last one's status.
  return std::move(*last);
}

Result<DeviceSyncStatus> run_device_sync(Shell& shell) {
  auto session = auth_environment(shell);
  if (!session) return fail(session.error());
  // The gate keeps its default, so this run shares the process-wide one with other callers. The
  // environment lives only for this call, which lets the callback hold `shell` by reference.
  DeviceSyncEnvironment app;
  app.session = std::move(*session);
  app.app_version = shell.context().config.version;
  app.tray_state_changed = [&shell] { emit_tray_state_changed(shell); };
  return run_device_sync(app);
}

}  // namespace nuvari
