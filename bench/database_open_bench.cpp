#include <benchmark/benchmark.h>

#include "infrastructure/sqlite/database.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

// The full opening procedure of an up-to-date database (version check, WAL, the migration
// transaction with its integrity check, the seed test), as every audit event of the MCP runtime
// pays it, by the number of audit rows in the file.
void BM_OpenUpToDateDatabase(benchmark::State& state) {
  testing::TempFolder folder;
  const auto path = folder.path() / "desktop-v2.sqlite3";
  {
    auto database = open_database(path);
    if (!database) {
      state.SkipWithError(database.error().c_str());
      return;
    }
    auto filled = (*database)->locked([&](sqlite::Connection& connection) {
      return connection.execute(
          "BEGIN;"
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
          std::to_string(state.range(0)) +
          ") INSERT INTO audit_log(server_id, tool_name, duration_ms, client_name, created_at, "
          "connection_name, pii_detections) SELECT 1, 'resolve-library-id', i % 900, "
          "'claude-code', "
          "'2026-03-01T08:15:02.123+00:00', 'context7', '[]' FROM n;"
          "COMMIT;");
    });
    if (!filled) {
      state.SkipWithError(filled.error().c_str());
      return;
    }
  }
  for (auto _ : state) {
    auto database = open_database(path);
    if (!database) state.SkipWithError(database.error().c_str());
    benchmark::DoNotOptimize(database);
  }
  state.counters["audit_rows"] = static_cast<double>(state.range(0));
}
BENCHMARK(BM_OpenUpToDateDatabase)
    ->Arg(0)
    ->Arg(10'000)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace nuvari
