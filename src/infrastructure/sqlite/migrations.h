#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "infrastructure/sqlite/connection.h"
#include "support/result.h"

namespace nuvari {

// The schema version the migrations produce and the highest this program opens.
inline constexpr std::int64_t kLatestSchemaVersion = 11;

struct Migration {
  std::int64_t version;
  std::string_view name;
  std::string_view sql;  // one batch of statements
};

// The eleven migrations, in the order they apply.
std::span<const Migration> migrations();

// Brings the connection's file to the latest version in one immediate transaction, records every
// known migration in schema_migration and commits only when the integrity check passes. On a
// failure nothing of the run remains in the file.
Result<void> run_migrations(sqlite::Connection& connection);

}  // namespace nuvari
