#pragma once

#include "infrastructure/sqlite/connection.h"
#include "support/result.h"

namespace nuvari {

// Inserts, once in the life of a database, the MCP server the agent provides itself (Context7)
// with its connection and secret, and marks it with the setting `context7Seeded`.
Result<void> seed_default_servers(sqlite::Connection& connection);

}  // namespace nuvari
