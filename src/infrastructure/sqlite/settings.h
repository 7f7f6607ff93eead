#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "support/result.h"

namespace nuvari {

// Named text values in `app_setting`. A missing row is an absent setting.
Result<std::optional<std::string>> get_setting(DesktopDatabase& database, std::string_view key);
Result<void> set_setting(DesktopDatabase& database, std::string_view key, std::string_view value);
Result<void> delete_setting(DesktopDatabase& database, std::string_view key);

// The same read on a connection the caller holds: the locked one or a reader.
Result<std::optional<std::string>> get_setting(sqlite::Connection& connection,
                                               std::string_view key);

// For code that already holds the database lock; an empty value counts as absent.
Result<std::optional<std::string>> read_setting_unlocked(sqlite::Connection& connection,
                                                         std::string_view key);

// The setting `installationId`: 32 lower-case hex digits drawn once from a CSPRNG.
Result<std::string> get_or_create_installation_id(DesktopDatabase& database);

// A setting's text as JSON; absent when it is not valid JSON.
std::optional<nlohmann::json> parse_setting_json(std::string_view text);

// The string member `organizationSlug` of a stored organisation profile.
std::optional<std::string> organization_slug_from_profile(const nlohmann::json& profile);

}  // namespace nuvari
