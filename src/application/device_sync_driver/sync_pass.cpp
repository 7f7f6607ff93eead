/*
 * Runs one sync pass as a straight chain in which each step needs the results of those before it:
 * manager URL and device row, session and key, device id, tokens, policy, tool settings, Copilot
 * token file, status report. The device id and request context made early on serve the later
 * requests. The start count is handed unchanged to each guarded write, so all of them are held to
 * the same starting point. A failure returns at once, leaving earlier writes in place; only the
 * late Copilot token request at the end may fail without ending the pass.
 */
#include "application/device_sync_driver/sync_pass.h"

#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "application/auth/access_tokens.h"
#include "application/auth/organization_profile.h"
#include "application/device_key/device_key.h"
#include "application/device_sync/device_tokens.h"
#include "application/device_sync_driver/guarded_tool_writes.h"
#include "application/device_sync_driver/sync_outcome.h"
#include "application/tool_config/claude_desktop_probe.h"
#include "application/tool_config/copilot_settings.h"
#include "application/tool_config/telemetry_apply.h"
#include "infrastructure/cloud/manager_base_url.h"
#include "support/time.h"

namespace nuvari {
namespace {

using Kind = DeviceSyncError::Kind;

tl::unexpected<DeviceSyncError> failed(Kind kind) { return tl::unexpected(DeviceSyncError::of(kind)); }
tl::unexpected<DeviceSyncError> failed(std::string message) {
  return tl::unexpected(DeviceSyncError::text(std::move(message)));
}

// Gives the kDeviceApiPrefix path of one device's resource, such as "/devices/abc/status" after
// the prefix for id "abc" and leaf "status".
std::string devices_path(const std::string& device_id, std::string_view leaf) {
  return std::string(kDeviceApiPrefix) + "/devices/" + device_id + "/" + std::string(leaf);
}

// Goes through text because the serializers give RecordJson while request bodies are built as
// FreeJson.
FreeJson as_free(const RecordJson& record) { return FreeJson::parse(write_json(record)); }

// Registers the device for `base_url`; gives the new device id.
DeviceSyncResult<std::string> register_device(const DeviceRequestContext& context, DesktopDatabase& database,
                                              const DeviceRecord& row, const DeviceDescriptor& descriptor,
                                              std::int64_t start_count) {
  // A replaced installation id, when one is stored, goes along with the current one, so the
  // request names both. A failed read stops the registration before anything is sent.
  auto previous = database.locked(read_replaced_installation_id);
  if (!previous) return failed(previous.error());
  FreeJson body = {{"installationId", row.installation_id},
                   {"name", descriptor.name},
                   {"platform", descriptor.platform},
                   {"osVersion", descriptor.os_version},
                   {"appVersion", descriptor.app_version}};
  if (descriptor.machine_id) body["machineId"] = *descriptor.machine_id;
  if (*previous) body["previousInstallationId"] = **previous;
  auto reply = send_device_request(context, {"POST", std::string(kDeviceApiPrefix) + "/devices", {}, body});
  if (!reply) return tl::unexpected(reply.error());
  auto registered = parse_register_response(*reply);
  if (!registered) return failed(registered.error());
  // The reply is stored under the guard before the id is handed back, so the pass does not go on
  // with a device id that was not saved.
  if (auto saved = save_registration_guarded(database, start_count, context.base_url, *registered); !saved) {
    return tl::unexpected(saved.error());
  }
  return registered->device_id;
}

// Whether Copilot's managed settings can be judged for `policy`: only then does Copilot need its
// token.
bool copilot_settings_known(const std::optional<CopilotPolicy>& policy) {
  return policy && copilot_managed_settings_status(*policy).has_value();
}

// The Copilot token when both its value and its expiry are stored.
std::optional<CopilotOtlpToken> copilot_token(const DeviceTokenValues& values, const TokenExpiries& expiries) {
  auto value = values.find(TokenSource::kCopilot);
  auto expiry = expiries.find(TokenSource::kCopilot);
  // A value without an expiry counts as no token, since CopilotOtlpToken carries both.
  if (value == values.end() || expiry == expiries.end()) return std::nullopt;
  return CopilotOtlpToken{value->second, expiry->second};
}

// Fetches the key from the credential store before taking the database lock for the lookup. Each
// call reads afresh, so tokens saved earlier in the same pass are seen.
Result<DeviceTokenValues> token_values(AuthEnvironment& app) {
  auto master_key = read_device_token_key(*app.database, *app.credentials);
  if (!master_key) return fail(master_key.error());
  return app.database->locked(
      [&](sqlite::Connection& connection) { return device_token_exists(connection, *master_key); });
}

// Copilot enforced for the first time: the status report told the server, so a token request
// now brings the Copilot token. Best effort: the next pass asks again.
void request_late_copilot_token(const DeviceRequestContext& context, AuthEnvironment& app, const std::string& device_id,
                                std::int64_t start_count, const ToolLocations& locations) {
  // Every failure here just returns: the status report has already gone out, and the caller builds
  // its ready record whatever happens in this function.
  if (!register_device_otlp_token(context, app, device_id, start_count)) return;
  auto values = token_values(app);
  auto expiries = app.database->locked(list_device_tokens);
  if (!values || !expiries) return;
  if (auto token = copilot_token(*values, *expiries)) {
    (void)write_copilot_token_guarded(*app.database, start_count, locations, token);
  }
}

}  // namespace

// Keeps two cases apart: a failed read is an error, while a missing organisation profile is a
// success holding no URL. The sync pass turns the second into kAuthRequired.
Result<std::optional<std::string>> load_device_sync_manager_url(DesktopDatabase& database) {
  auto state = load_profile_state(database);
  if (!state) return fail(state.error());
  if (!state->organization_profile) return std::optional<std::string>();
  return std::optional<std::string>(state->organization_profile->manager_url);
}

std::optional<CopilotPolicy> effective_copilot_policy(const DesktopPolicy& policy) {
  // Enforcement alone is not enough; without Copilot settings in the policy the result is also
  // empty.
  if (!policy.enforced.copilot || !policy.tools.copilot) return std::nullopt;
  CopilotPolicy copilot = *policy.tools.copilot;
  // The rule on foreign endpoints sits on the policy as a whole, so it is written into the copy
  // and `policy` stays unchanged.
  copilot.overwrite_foreign_endpoint = policy.overwrite_foreign_endpoint;
  return copilot;
}

DeviceSyncResult<void> register_device_otlp_token(const DeviceRequestContext& context, AuthEnvironment& app,
                                                  const std::string& device_id, std::int64_t start_count) {
  // The request has no body; the device is named by the path alone.
  auto reply = send_device_request(context, {"POST", devices_path(device_id, "otlp-tokens"), {}, {}});
  if (!reply) return tl::unexpected(reply.error());
  auto tokens = parse_otlp_token_response(*reply);
  if (!tokens) return failed(tokens.error());
  return save_tokens_guarded(*app.database, *app.credentials, start_count, *tokens);
}

DeviceSyncResult<DeviceSyncRecord> sync_device_with_manager(AuthEnvironment& app, const ToolLocations& locations,
                                                            const DeviceDescriptor& descriptor,
                                                            std::int64_t start_count) {
  auto& database = *app.database;
  auto manager_url = load_device_sync_manager_url(database);
  if (!manager_url) return failed(manager_url.error());
  if (!*manager_url) return failed(Kind::kAuthRequired);
  // The normalised form is what the device row is compared with and what a registration saves, so
  // both sides must come from the same function.
  const std::string base_url = manager_base_url(**manager_url);

  auto row = database.locked(ensure_device_row);
  if (!row) return failed(row.error());
  // A row that belongs to another manager counts neither as revoked nor as registered. If the row
  // holds manager A and the profile now names B, a revocation by A is passed over and the device
  // registers with B.
  const bool this_manager = row->manager_url == base_url;
  if (this_manager && row->revoked_at) return failed(Kind::kRevoked);

  auto session = session_token_for_request(app);
  if (!session) {
    // Only a missing sign-in becomes kAuthRequired, which later ends as signed out; any other
    // session error keeps its own text and ends as a plain error.
    if (is_auth_required_error(session.error())) return failed(Kind::kAuthRequired);
    return failed(session.error());
  }
  auto key = load_or_create_device_key(*app.credentials);
  if (!key) return failed(key.error());
  // The token and the key are moved into the context, so `session` and `key` must not be used for
  // them afterwards.
  const DeviceRequestContext context{app.http_client, std::make_shared<const DeviceKeyPair>(std::move(*key)),
                                     std::move(session->access_token), session->generation, base_url};

  std::string device_id;
  if (this_manager && row->device_id) {
    device_id = *row->device_id;
  } else {
    auto registered = register_device(context, database, *row, descriptor, start_count);
    if (!registered) return tl::unexpected(registered.error());
    device_id = std::move(*registered);
  }

  // Read before this pass has a record of its own, so it tells what the previous outcome knew
  // about Copilot. The late token request near the end depends on that older view.
  auto stored = database.locked(load_device_sync_status);
  if (!stored) return failed(stored.error());
  const bool copilot_already_requested = *stored && copilot_settings_known((*stored)->copilot_policy);

  auto inputs = load_otlp_token_inputs(database);
  if (!inputs) return failed(inputs.error());
  // Sources that are needed only in some setups: Gemini once it has been reported, Copilot once
  // its managed settings can be judged. Listing them lets a missing token for such a source count
  // as a need.
  std::vector<TokenSource> further_needed;
  if (inputs->gemini_reported) further_needed.push_back(TokenSource::kGeminiCli);
  if (copilot_settings_known(inputs->copilot_policy)) further_needed.push_back(TokenSource::kCopilot);
  if (needs_otlp_tokens(inputs->expiries, further_needed, inputs->last_issued, std::chrono::system_clock::now())) {
    // Must come before the token values are read below, or the tool settings would be written
    // without the tokens just issued.
    if (auto tokens = register_device_otlp_token(context, app, device_id, start_count); !tokens) {
      return tl::unexpected(tokens.error());
    }
  }

  auto policy_reply = send_device_request(context, {"GET", std::string(kDeviceApiPrefix) + "/policy", device_id, {}});
  if (!policy_reply) return tl::unexpected(policy_reply.error());
  auto received = parse_desktop_policy(*policy_reply);
  if (!received) return failed(received.error());
  // Adds the device id and the app version to the policy's resource attributes before any tool is
  // configured, so `received` is spent and `policy` is the one to use from here on.
  const DesktopPolicy policy = merge_otel_resource_attributes(std::move(*received), device_id, descriptor.app_version);

  auto values = token_values(app);
  if (!values) return failed(values.error());
  // The Gemini CLI version is probed only when the policy enforces that tool. The resulting
  // locations serve the rest of the pass, so the settings and the uploaded reports rest on the
  // same findings.
  const ToolLocations pass_locations = policy.enforced.gemini_cli ? probe_gemini_cli_version(locations) : locations;
  auto reports = apply_tool_settings_guarded(database, start_count, pass_locations, policy, *values);
  if (!reports) return tl::unexpected(reports.error());

  const auto copilot = effective_copilot_policy(policy);
  // Read again because the expiries in `inputs` date from before a possible token request.
  auto expiries = database.locked(list_device_tokens);
  if (!expiries) return failed(expiries.error());
  // Stays empty when Copilot is not enforced or its token is incomplete. The guarded write below
  // is made in either case and receives that empty value.
  const auto token = copilot ? copilot_token(*values, *expiries) : std::nullopt;
  if (auto written = write_copilot_token_guarded(database, start_count, pass_locations, token); !written) {
    return tl::unexpected(written.error());
  }

  const CoworkProbe cowork = probe_claude_cowork();
  std::optional<CopilotSettingsStatus> copilot_status;
  if (copilot) {
    // No status is reported when the managed settings cannot be judged, and then no late token
    // request follows either.
    if (auto settings = copilot_managed_settings_status(*copilot)) copilot_status = CopilotSettingsStatus{*settings, true};
  }

  // The tool reports go up in trimmed form, while the full ones in `reports` are kept for the
  // record returned at the end.
  FreeJson status_body = {{"appVersion", descriptor.app_version},
                          {"policyVersion", policy.version},
                          {"tools", as_free(serialize_tool_reports(tool_reports_for_upload(*reports, pass_locations)))},
                          {"cowork", as_free(serialize_cowork_probe(cowork))}};
  if (copilot_status) status_body["copilot"] = as_free(serialize_copilot_settings_status(*copilot_status));
  if (descriptor.machine_id) status_body["machineId"] = *descriptor.machine_id;
  if (auto sent = send_device_request(context, {"PUT", devices_path(device_id, "status"), {}, status_body}); !sent) {
    return tl::unexpected(sent.error());
  }

  // All three conditions matter: Copilot's settings were judged, no token was at hand, and the
  // previous record did not already have a judged Copilot policy. The last one limits this extra
  // request to the first such pass; later passes rely on the regular check above.
  if (copilot_status && !token && !copilot_already_requested) {
    request_late_copilot_token(context, app, device_id, start_count, pass_locations);
  }

  // Reached only after the status report was accepted, so a ready record means that the manager
  // has been told. The record holds the effective Copilot policy, which the next pass reads back
  // as its older view.
  DeviceSyncRecord record;
  record.state = DeviceSyncState::kReady;
  record.policy_version = policy.version;
  record.tools = std::move(*reports);
  record.checked_at = format_db_timestamp(std::chrono::system_clock::now());
  record.desktop = policy.desktop;
  record.content_capture = policy.cowork.content_capture;
  record.copilot_policy = copilot;
  return record;
}

}  // namespace nuvari
