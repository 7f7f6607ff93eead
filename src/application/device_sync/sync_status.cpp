/*
 * Stores the outcome of a device-sync pass in a single row (id=1) and builds from it what other
 * code needs: the status for display, the start state of a run and the inputs for the token
 * decision. Loads of that row go through read_sync_row, and the callers differ in how they take a
 * state name they don't know: a run start notes it and goes on, the others fail. A run first takes
 * the sign-out count with load_sync_start_state and later hands the same count to
 * save_sync_status_guarded.
 */
#include "application/device_sync/sync_status.h"

#include <array>

namespace nuvari {
namespace {

// The order must follow DeviceSyncState, because a state is written by using its value as the
// index: kManagerOutdated is 3 and gives "managerOutdated". The names are also what the database
// holds, so changing a spelling would turn rows already stored into unknown states.
constexpr std::array<std::string_view, 6> kStateNames{"preparing",       "ready",   "signedOut",
                                                      "managerOutdated", "revoked", "error"};

// The column holds the bare word, such as ready without quotes, which is not valid JSON text.
// Wrapping it in a string node lets the enumeration reader match it without a parse.
Result<DeviceSyncState> parse_state(std::string_view text) {
  DeviceSyncState state{};
  auto read = read_json_enumeration(JsonNode(std::string(text)), kStateNames, state);
  if (!read) return fail(std::move(read.error()));
  return state;
}

// A stored JSON column: NULL or unreadable text is absent.
template <class T, class Parse>
std::optional<T> optional_column(const std::optional<std::string>& text, Parse parse) {
  if (!text) return std::nullopt;
  auto value = parse(*text);
  if (!value) return std::nullopt;
  return std::move(*value);
}

// One read of the row, telling a state this version does not know (the row's own fault) apart from
// a failure of the database.
struct StoredSyncRow {
  // At most one of the two is set. Both empty means that there is no row, which is not an error.
  std::optional<DeviceSyncRecord> record;
  std::optional<std::string> unknown_state;
};

Result<StoredSyncRow> read_sync_row(sqlite::Connection& connection) {
  auto statement = connection.prepare_cached(
      "SELECT state, detail, policy_version, tools_json, checked_at, desktop_json, cowork_content_capture_json, "
      "copilot_policy_json FROM desktop_device_sync WHERE id=1");
  if (!statement) return fail(statement.error());
  auto row = statement->step();
  if (!row) return fail(row.error());
  if (!*row) return StoredSyncRow{};

  auto state = parse_state(statement->column_text(0).value_or(""));
  // The message travels inside a successful result, so the caller decides whether it is fatal. The
  // remaining columns are not read in this case.
  if (!state) return StoredSyncRow{std::nullopt, std::move(state.error())};
  DeviceSyncRecord record;
  record.state = *state;
  record.detail = statement->column_text(1);
  record.policy_version = statement->column_text(2);
  // One bad entry costs the whole set: a tool id outside the known names makes
  // parse_tool_reports_json fail, and the record then carries no reports at all, not the readable
  // rest.
  record.tools = optional_column<ToolReports>(statement->column_text(3), parse_tool_reports_json).value_or(ToolReports{});
  record.checked_at = statement->column_text(4).value_or("");
  record.desktop = optional_column<DesktopBehavior>(statement->column_text(5), parse_desktop_behavior_json);
  record.content_capture =
      optional_column<std::vector<ContentCapture>>(statement->column_text(6), parse_content_capture_list_json);
  record.copilot_policy = optional_column<CopilotPolicy>(statement->column_text(7), parse_copilot_policy_json);
  return StoredSyncRow{std::move(record), std::nullopt};
}

}  // namespace

std::string_view device_sync_state_name(DeviceSyncState state) {
  return kStateNames[static_cast<std::size_t>(state)];
}

Result<std::optional<DeviceSyncRecord>> load_device_sync_status(sqlite::Connection& connection) {
  auto row = read_sync_row(connection);
  if (!row) return fail(std::move(row.error()));
  // Here an unknown state becomes an ordinary failure, which callers can't tell from a database
  // failure. Code that needs the difference has to use read_sync_row.
  if (row->unknown_state) return fail(std::move(*row->unknown_state));
  return std::move(row->record);
}

Result<void> save_device_sync_status(sqlite::Connection& connection, const DeviceSyncRecord& record) {
  auto statement = connection.prepare_cached(
      "INSERT INTO desktop_device_sync(id, state, detail, policy_version, tools_json, checked_at, desktop_json, "
      "cowork_content_capture_json, copilot_policy_json) VALUES(1, ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)\n"
      "ON CONFLICT(id) DO UPDATE SET state=excluded.state, detail=excluded.detail, "
      "policy_version=excluded.policy_version,\n"
      "tools_json=excluded.tools_json, checked_at=excluded.checked_at, desktop_json=excluded.desktop_json,\n"
      "cowork_content_capture_json=excluded.cowork_content_capture_json, "
      "copilot_policy_json=excluded.copilot_policy_json");
  if (!statement) return fail(statement.error());
  // NULL is bound explicitly, and the update copies every column from the new values, so an absent
  // field erases what the row held. Callers that want to keep a field must pass it in the record.
  auto bind_optional = [&](int index, const std::optional<std::string>& text) {
    if (text) {
      statement->bind(index, *text);
    } else {
      statement->bind_null(index);
    }
  };
  statement->bind(1, device_sync_state_name(record.state));
  bind_optional(2, record.detail);
  bind_optional(3, record.policy_version);
  statement->bind(4, write_json(serialize_tool_reports(record.tools)));
  statement->bind(5, record.checked_at);
  bind_optional(6, record.desktop ? std::optional(serialize_desktop_behavior(*record.desktop)) : std::nullopt);
  bind_optional(7, record.content_capture ? std::optional(serialize_content_capture_list(*record.content_capture))
                                          : std::nullopt);
  bind_optional(8, record.copilot_policy ? std::optional(serialize_copilot_policy(*record.copilot_policy))
                                         : std::nullopt);
  return statement->run();
}

// The load and the save share one hold of the lock, so no other locked write can slip in between
// and be overwritten with the older record.
Result<void> reset_sync_status_after_login(DesktopDatabase& database) {
  return database.locked([](sqlite::Connection& connection) -> Result<void> {
    auto stored = load_device_sync_status(connection);
    if (!stored) return fail(stored.error());
    if (!*stored) return {};
    DeviceSyncRecord record = std::move(**stored);
    // A signedOut row goes on to the save even when it has neither policy. In other states the
    // state and detail stay, and only the two policies are cleared.
    if (record.state == DeviceSyncState::kSignedOut) {
      record.state = DeviceSyncState::kPreparing;
      record.detail.reset();
    } else if (!record.content_capture && !record.copilot_policy) {
      return {};
    }
    record.content_capture.reset();
    record.copilot_policy.reset();
    // Writes the full record back, so tools, policy version, check time and desktop behavior
    // survive only because they were loaded above. A column that could not be parsed was loaded as
    // absent and is stored that way now.
    return save_device_sync_status(connection, record);
  });
}

Result<DeviceSyncStatus> read_device_sync_snapshot(sqlite::Connection& connection) {
  std::optional<std::string> organization_name;
  {
    auto statement =
        connection.prepare_cached("SELECT organization_name FROM desktop_device WHERE id=1");
    if (!statement) return fail(statement.error());
    auto row = statement->step();
    if (!row) return fail(row.error());
    // A missing device row, like a NULL name, leaves the name absent and the snapshot still
    // succeeds.
    if (*row) organization_name = statement->column_text(0);
  }
  auto record = load_device_sync_status(connection);
  if (!record) return fail(record.error());

  DeviceSyncStatus status;
  status.organization_name = std::move(organization_name);
  // With no stored result the defaults stand: state kPreparing, preparing true and no check time,
  // though the organization name may already be set.
  if (!*record) return status;
  auto& stored = **record;
  status.state = stored.state;
  status.detail = std::move(stored.detail);
  status.tools = std::move(stored.tools);
  status.last_checked_at = std::move(stored.checked_at);
  // Derived from the state and not stored on its own, so the two can't disagree: a row with
  // "ready" turns the default true into false.
  status.preparing = stored.state == DeviceSyncState::kPreparing;
  status.desktop = stored.desktop;
  status.content_capture = std::move(stored.content_capture);
  status.copilot_policy = std::move(stored.copilot_policy);
  return status;
}

Result<DeviceSyncStatus> load_device_sync_snapshot(DesktopDatabase& database) {
  return database.locked(read_device_sync_snapshot);
}

// The count must be the one read when the pass began. A count read just before saving would match
// even after a sign-out during the pass, and the old result would be stored again.
DeviceSyncResult<void> save_sync_status_guarded(DesktopDatabase& database, std::int64_t start_count,
                                                const DeviceSyncRecord& record) {
  return guarded_device_write(database, start_count, [&](sqlite::Connection& connection) {
    return save_device_sync_status(connection, record);
  });
}

Result<SyncStartState> load_sync_start_state(DesktopDatabase& database) {
  return database.locked([](sqlite::Connection& connection) -> Result<SyncStartState> {
    // Only the row's unknown state is passed over; a failing database fails the start.
    auto stored = read_sync_row(connection);
    if (!stored) return fail(std::move(stored.error()));
    SyncStartState start;
    // An unknown state leaves the record empty and fills unreadable_row; with no row at all both
    // stay empty.
    start.record = std::move(stored->record);
    start.unreadable_row = std::move(stored->unknown_state);
    // Read under the same hold as the row: a sign-out between the two reads would pair the old row
    // with the new count, and the guard would then let the run's writes through.
    auto count = read_sign_out_count(connection);
    if (!count) return fail(count.error());
    start.sign_out_count = *count;
    return start;
  });
}

Result<OtlpTokenInputs> load_otlp_token_inputs(DesktopDatabase& database) {
  return database.locked([](sqlite::Connection& connection) -> Result<OtlpTokenInputs> {
    OtlpTokenInputs inputs;
    // Unlike the start of a run, a row with an unknown state fails here. A missing row does not:
    // the token expiries are still read and the policy stays absent.
    auto stored = load_device_sync_status(connection);
    if (!stored) return fail(stored.error());
    if (*stored) {
      // The presence of a Gemini report is enough, whatever its state, so a "notDetected" report
      // counts too.
      inputs.gemini_reported = (*stored)->tools.contains(ToolId::kGeminiCli);
      inputs.copilot_policy = std::move((*stored)->copilot_policy);
    }
    auto expiries = list_device_tokens(connection);
    if (!expiries) return fail(expiries.error());
    inputs.expiries = std::move(*expiries);
    auto last = last_token_issued_at(connection);
    if (!last) return fail(last.error());
    inputs.last_issued = *last;
    return inputs;
  });
}

RecordJson serialize_device_sync_status(const DeviceSyncStatus& status) {
  RecordJson json = RecordJson::object();
  json["state"] = device_sync_state_name(status.state);
  json["detail"] = text_or_null(status.detail);
  json["organizationName"] = text_or_null(status.organization_name);
  json["tools"] = serialize_tool_reports(status.tools);
  json["lastCheckedAt"] = text_or_null(status.last_checked_at);
  json["preparing"] = status.preparing;
  // Built as a nested object because serialize_desktop_behavior returns finished text, which would
  // end up here as a quoted string.
  if (status.desktop) {
    RecordJson desktop = RecordJson::object();
    desktop["userCanQuit"] = status.desktop->user_can_quit;
    json["desktop"] = std::move(desktop);
  } else {
    json["desktop"] = nullptr;
  }
  return json;
}

}  // namespace nuvari
