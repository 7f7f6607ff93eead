#pragma once

#include <filesystem>
#include <optional>

#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// The `--database-migration-smoke` self-test: builds a version-1 database with a marker setting in
// a fresh temporary folder, opens it with open_database and checks the migrated file, its backup
// and the marker. Returns the report object; the folder is removed in every case.
Result<FreeJson> run_migration_smoke();

// The first entry of `folder`, in listing order, whose extension is exactly "sqlite3".
Result<std::optional<std::filesystem::path>> find_backup_file(const std::filesystem::path& folder);

}  // namespace nuvari
