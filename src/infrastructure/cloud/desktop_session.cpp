/*
 * Fetches the signed-in user's session, checks it against a table of fields and stores the user
 * and organisation ids in the settings. The table drives a small recursive reader: read_record
 * walks the fields, read_field checks and copies one value, and nested records call back into
 * read_record through a stored function. Only listed keys are copied, so the result has a fixed
 * shape. Permission entries vary in shape and are checked separately afterwards. Storing comes
 * last, so a refused reply does not touch the settings.
 */
#include "infrastructure/cloud/desktop_session.h"

#include <functional>
#include <initializer_list>

#include "infrastructure/cloud/manager_base_url.h"
#include "infrastructure/sqlite/settings.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

// Decides what a field accepts and what a missing one becomes: an optional string turns into null,
// the two default kinds into their boolean, and every other kind makes the record fail.
enum class Kind {
  kString,
  kOptionalString,
  kBoolean,
  kDefaultFalse,
  kDefaultTrue,
  kRecord,
  kList,
  kValues
};

struct Field {
  const char* key;
  Kind kind;
  // For records and lists of records: how to read one.
  std::function<bool(const FreeJson&, FreeJson&)> read = nullptr;
  // In the array form, whether the array may stop before this field.
  bool may_end_before = false;
};

bool read_record(const FreeJson& value, const std::vector<Field>& fields, FreeJson& out);

// Null for value means that the field was not sent, which differs from a JSON null. Returns false
// at the first mismatch; out may then be partly filled and has to be dropped by the caller.
bool read_field(const Field& field, const FreeJson* value, FreeJson& out) {
  const bool absent = value == nullptr;
  switch (field.kind) {
    case Kind::kString:
      if (absent || !value->is_string()) return false;
      out[field.key] = *value;
      return true;
    case Kind::kOptionalString:
      // Missing and null both give an explicit null, so the key is there in either case.
      if (absent || value->is_null()) {
        out[field.key] = nullptr;
        return true;
      }
      if (!value->is_string()) return false;
      out[field.key] = *value;
      return true;
    case Kind::kBoolean:
    case Kind::kDefaultFalse:
    case Kind::kDefaultTrue:
      // The default covers only a missing value. A null sent for accessRequests is not a boolean
      // and fails below.
      if (absent && field.kind != Kind::kBoolean) {
        out[field.key] = field.kind == Kind::kDefaultTrue;
        return true;
      }
      if (absent || !value->is_boolean()) return false;
      out[field.key] = *value;
      return true;
    case Kind::kRecord: {
      if (absent) return false;
      FreeJson record = FreeJson::object();
      if (!field.read(*value, record)) return false;
      out[field.key] = std::move(record);
      return true;
    }
    case Kind::kList: {
      if (absent || !value->is_array()) return false;
      FreeJson list = FreeJson::array();
      for (const auto& element : *value) {
        // A fresh object for each element, so no key carries over from the one before. One bad
        // element refuses the whole list.
        FreeJson record = FreeJson::object();
        if (!field.read(element, record)) return false;
        list.push_back(std::move(record));
      }
      out[field.key] = std::move(list);
      return true;
    }
    case Kind::kValues:
      if (absent || !value->is_array()) return false;
      // Elements are copied unchecked; for permissions, parse_desktop_session looks at them later.
      out[field.key] = *value;
      return true;
  }
  return false;
}

// An object by key, or an array by position (it may stop only before fields that allow it).
bool read_record(const FreeJson& value, const std::vector<Field>& fields, FreeJson& out) {
  if (value.is_object()) {
    for (const auto& field : fields) {
      auto it = value.find(field.key);
      if (!read_field(field, it == value.end() ? nullptr : &*it, out)) return false;
    }
    return true;
  }
  // Surplus values in an array are refused, whereas unknown keys in an object are silently
  // dropped.
  if (!value.is_array() || value.size() > fields.size()) return false;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // Each field past the end has to allow it, not just the first one. A features array of 4
    // values passes, with aiTelemetrySync true and aiTelemetryPausedAt null; one of 3 fails at
    // auditLogSync, which has no such leave.
    if (i >= value.size() && !fields[i].may_end_before) return false;
    if (!read_field(fields[i], i < value.size() ? &value[i] : nullptr, out)) return false;
  }
  return true;
}

std::function<bool(const FreeJson&, FreeJson&)> record(std::vector<Field> fields) {
  // The function owns its field list, since the argument is gone by the time the reader runs.
  return [fields = std::move(fields)](const FreeJson& value, FreeJson& out) {
    return read_record(value, fields, out);
  };
}

const std::vector<Field>& session_fields() {
  // Built once, on the first call, and shared from then on. The order of the entries matters, as
  // it is also the order of the array form.
  static const std::vector<Field> fields = {
      {"user", Kind::kRecord,
       record({{"id", Kind::kString},
               {"sub", Kind::kString},
               {"name", Kind::kOptionalString},
               {"email", Kind::kOptionalString},
               {"role", Kind::kString}})},
      {"organization", Kind::kRecord,
       record({{"id", Kind::kOptionalString},
               {"slug", Kind::kOptionalString, nullptr, true},
               {"name", Kind::kOptionalString},
               {"logoUrl", Kind::kOptionalString, nullptr, true}})},
      {"groups", Kind::kList,
       record({{"id", Kind::kString},
               {"name", Kind::kString},
               {"description", Kind::kOptionalString},
               {"source", Kind::kString},
               {"provider", Kind::kOptionalString},
               {"externalId", Kind::kOptionalString},
               {"membershipSource", Kind::kString},
               {"lastSyncedAt", Kind::kOptionalString}})},
      {"orgUnits", Kind::kList,
       record({{"id", Kind::kString},
               {"name", Kind::kString},
               {"externalId", Kind::kOptionalString},
               {"source", Kind::kString},
               {"path", Kind::kOptionalString},
               {"parentId", Kind::kOptionalString},
               {"isPrimary", Kind::kBoolean},
               {"lastSyncedAt", Kind::kOptionalString}})},
      {"permissions", Kind::kValues},
      {"features", Kind::kRecord,
       record({{"catalog", Kind::kBoolean},
               {"accessRequests", Kind::kDefaultFalse, nullptr, true},
               {"policySync", Kind::kBoolean},
               {"auditLogSync", Kind::kBoolean},
               {"aiTelemetrySync", Kind::kDefaultTrue, nullptr, true},
               {"aiTelemetryPausedAt", Kind::kOptionalString, nullptr, true}})},
      {"policyVersion", Kind::kString},
  };
  return fields;
}

// The match is exact and case-sensitive; a missing key or a value that is no string gives false.
// The entry has to be an object.
bool is_string_in(const FreeJson& entry, const char* key,
                  std::initializer_list<std::string_view> allowed) {
  auto it = entry.find(key);
  if (it == entry.end() || !it->is_string()) return false;
  for (const auto value : allowed) {
    if (it->get_ref<const std::string&>() == value) return true;
  }
  return false;
}

bool has_string(const FreeJson& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string();
}

bool has_boolean(const FreeJson& entry, const char* key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_boolean();
}

// Two shapes pass: a scope entry with scope, catalogId and effect, or a server entry with
// mcpServerId and three booleans. The source decides which, and other keys in the entry are
// ignored.
bool permission_passes(const FreeJson& entry) {
  if (!entry.is_object() ||
      !is_string_in(entry, "source", {"USER", "GROUP", "ORG_UNIT", "INDIVIDUAL"}))
    return false;
  // On a const value, operator[] needs the key to exist; the test above has made sure of that.
  const auto& source = entry["source"].get_ref<const std::string&>();
  // Presence alone counts: a GROUP entry with a null scope is taken as a scope entry and then
  // fails the scope check.
  const bool has_scope = entry.contains("scope");
  const bool scope_entry =
      source == "USER" || source == "ORG_UNIT" || (source == "GROUP" && has_scope);
  if (scope_entry) {
    return is_string_in(entry, "scope", {"TOOL", "CATALOG"}) && has_string(entry, "catalogId") &&
           is_string_in(entry, "effect", {"ALLOW", "DENY"});
  }
  // Reached by INDIVIDUAL, with or without a scope, and by GROUP without one.
  return has_string(entry, "mcpServerId") && has_boolean(entry, "read") &&
         has_boolean(entry, "write") && has_boolean(entry, "execute");
}

const FreeJson* pointer(const FreeJson& value, const char* path) {
  // contains comes first because at would throw on a missing path. The result points into value
  // and is valid only as long as that is.
  const FreeJson::json_pointer at(path);
  return value.contains(at) ? &value.at(at) : nullptr;
}

}  // namespace

Result<FreeJson> parse_desktop_session(const FreeJson& reply) {
  FreeJson session = FreeJson::object();
  if (!read_record(reply, session_fields(), session))
    return fail(std::string(kSessionReplyInvalid));
  // read_record has made sure that permissions is an array. A single entry that does not pass
  // refuses the whole session.
  for (const auto& entry : session["permissions"]) {
    if (!permission_passes(entry)) return fail(std::string(kSessionReplyInvalid));
  }
  return session;
}

Result<void> store_session_identity(DesktopDatabase& database, const FreeJson& session) {
  const auto* user_id = pointer(session, "/user/id");
  // Without a user id nothing is written or deleted, and the call still succeeds.
  if (user_id == nullptr || !user_id->is_string()) return {};
  if (auto stored =
          set_setting(database, "desktopManagerUserId", user_id->get_ref<const std::string&>());
      !stored) {
    return stored;
  }
  // A missing sub leaves the stored one as it was, unlike the organisation id, which is cleared.
  if (const auto* sub = pointer(session, "/user/sub"); sub != nullptr && sub->is_string()) {
    if (auto stored =
            set_setting(database, "desktopManagerUserSub", sub->get_ref<const std::string&>());
        !stored) {
      return stored;
    }
  }
  const auto* organization = pointer(session, "/organization/id");
  if (organization != nullptr && organization->is_string() &&
      !is_blank(organization->get_ref<const std::string&>())) {
    return set_setting(database, "desktopOrganizationId",
                       organization->get_ref<const std::string&>());
  }
  // Reached for a missing, null or blank organisation id, so that the id of an earlier session
  // does not linger.
  return delete_setting(database, "desktopOrganizationId");
}

std::string serialize_session_value(const FreeJson& session) { return write_json(session); }

Result<FreeJson> desktop_session_get(CloudRequestContext& app) {
  auto manager_url = get_setting(app.database(), "managerUrl");
  if (!manager_url) return fail(manager_url.error());
  if (!*manager_url) return fail(std::string(kManagerUrlNotSet));
  // With the last argument false, a 401 comes back as an ordinary reply: no renewal is started,
  // and the status check below turns it into a message.
  auto reply = send_cloud_request(
      app, "GET", manager_base_url(**manager_url) + "/api/desktop/v1/session", std::nullopt, false);
  if (!reply) return fail(reply.error());
  if (reply->status < 200 || reply->status > 299)
    return fail(reply_error_message(*reply, kManagerRequestFailed));
  auto session = parse_desktop_session(reply->body);
  if (!session) return fail(session.error());
  // If the ids cannot be stored, the caller gets the error and not the session, although the reply
  // itself was valid.
  if (auto stored = store_session_identity(app.database(), *session); !stored)
    return fail(stored.error());
  return session;
}

}  // namespace nuvari
