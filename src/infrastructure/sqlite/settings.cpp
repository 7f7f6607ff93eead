/*
 * Reads and writes named text values in app_setting, one SQL statement per operation. The
 * overloads on DesktopDatabase take its lock and run on the connection it lends, while those on a
 * Connection run directly and suit callers that already hold one. On top of these sit the
 * installation id, created at its first request, and two helpers that interpret stored text
 * without touching the database.
 */
#include "infrastructure/sqlite/settings.h"

#include "support/random.h"

namespace nuvari {

Result<std::optional<std::string>> get_setting(sqlite::Connection& connection,
                                               std::string_view key) {
  auto statement = connection.prepare_cached("SELECT value FROM app_setting WHERE key = ?1");
  if (!statement) return fail(statement.error());
  statement->bind(1, key);
  auto row = statement->step();
  if (!row) return fail(row.error());
  // No row is a success without a value; a row with empty text still comes back as an engaged,
  // empty string.
  if (!*row) return std::optional<std::string>{};
  return statement->column_text(0);
}

Result<std::optional<std::string>> get_setting(DesktopDatabase& database, std::string_view key) {
  return database.locked(
      [&](sqlite::Connection& connection) { return get_setting(connection, key); });
}

Result<void> set_setting(DesktopDatabase& database, std::string_view key, std::string_view value) {
  return database.locked([&](sqlite::Connection& connection) -> Result<void> {
    // One upsert covers new and existing keys, so callers need not read first.
    auto statement = connection.prepare(
        "INSERT INTO app_setting(key, value) VALUES(?1, ?2) "
        "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
    if (!statement) return fail(statement.error());
    statement->bind(1, key).bind(2, value);
    return statement->run();
  });
}

Result<void> delete_setting(DesktopDatabase& database, std::string_view key) {
  return database.locked([&](sqlite::Connection& connection) -> Result<void> {
    // Deleting a key that has no row changes nothing and still succeeds.
    auto statement = connection.prepare("DELETE FROM app_setting WHERE key=?1");
    if (!statement) return fail(statement.error());
    statement->bind(1, key);
    return statement->run();
  });
}

Result<std::optional<std::string>> read_setting_unlocked(sqlite::Connection& connection,
                                                         std::string_view key) {
  auto value = get_setting(connection, key);
  // The three tests go through the Result, the optional and the text in turn; an error fails the
  // first and is passed on below.
  if (value && *value && (*value)->empty()) return std::optional<std::string>{};
  return value;
}

Result<std::string> get_or_create_installation_id(DesktopDatabase& database) {
  constexpr std::string_view kKey = "installationId";
  auto stored = get_setting(database, kKey);
  if (!stored) return fail(stored.error());
  if (*stored) return **stored;
  // 16 random bytes, written as two digits per byte, give the 32 digits.
  auto created = random_hex(16);
  if (!created) return fail(created.error());
  // An id that could not be stored is not handed out, since the next call would draw a different
  // one.
  if (auto written = set_setting(database, kKey, *created); !written) return fail(written.error());
  return *created;
}

std::optional<nlohmann::json> parse_setting_json(std::string_view text) {
  // The last argument turns exceptions off, so bad text yields a discarded value. The text "null"
  // is valid and gives a JSON null, not an absent result.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

std::optional<std::string> organization_slug_from_profile(const nlohmann::json& profile) {
  if (!profile.is_object()) return std::nullopt;
  auto member = profile.find("organizationSlug");
  // The type is tested first because get<std::string>() throws on another type, such as an
  // explicit null.
  if (member == profile.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace nuvari
