/*
 * Builds and upgrades the schema of the desktop SQLite file through numbered SQL batches, each
 * relying on the tables that the earlier ones left. run_migrations reads the file's user_version,
 * takes the write lock, reads the version again and passes it to migrate_within_transaction, which
 * runs only the batches above it. The batches, their records, the new version and the integrity
 * check share one transaction, so the file reaches the latest version or keeps its old one. What
 * runs is decided by user_version alone; schema_migration is written here but not consulted.
 */
#include "infrastructure/sqlite/migrations.h"

#include <chrono>
#include <string>

#include "support/time.h"

namespace nuvari {
namespace {

// Applies only to a file at version 0: the CREATE TABLE statements have no IF NOT EXISTS, so a
// second run fails on the first table. Deleting an mcp_server row cascades to its connections,
// their tools, the cached embeddings and the audit_log rows while foreign keys are enforced. The
// secret_id reference has no cascade, so a secret that a connection still uses cannot be deleted.
// The daily summary tables declare no reference, so their counts outlive the server.
constexpr std::string_view kBaseline = R"sql(
CREATE TABLE app_setting (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE schema_migration (
  version INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  applied_at TEXT NOT NULL
);
CREATE TABLE secure_secret (
  namespace TEXT NOT NULL,
  account TEXT NOT NULL,
  algorithm TEXT NOT NULL DEFAULT 'xchacha20-poly1305',
  key_version INTEGER NOT NULL DEFAULT 1,
  nonce BLOB NOT NULL,
  ciphertext BLOB NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(namespace, account)
);
CREATE TABLE mcp_server (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  slug TEXT NOT NULL UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  server_type TEXT NOT NULL DEFAULT 'OFFICIAL',
  is_enabled INTEGER NOT NULL DEFAULT 1,
  request_redaction_policy TEXT NOT NULL DEFAULT 'OFF',
  response_redaction_policy TEXT NOT NULL DEFAULT 'OFF',
  toon_conversion_enabled INTEGER NOT NULL DEFAULT 0,
  dynamic_search_enabled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE mcp_secret (
  id INTEGER PRIMARY KEY,
  credentials TEXT NOT NULL,
  needs_reauth INTEGER NOT NULL DEFAULT 0,
  last_auth_error_at TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE mcp_connection (
  id INTEGER PRIMARY KEY,
  server_id INTEGER NOT NULL REFERENCES mcp_server(id) ON DELETE CASCADE,
  secret_id INTEGER NOT NULL REFERENCES mcp_secret(id),
  name TEXT NOT NULL,
  slug TEXT NOT NULL,
  transport_type TEXT NOT NULL DEFAULT 'STDIO',
  command TEXT,
  args TEXT NOT NULL DEFAULT '[]',
  url TEXT,
  auth_type TEXT NOT NULL DEFAULT 'NONE',
  icon_path TEXT,
  cloud_slug TEXT,
  cloud_version INTEGER,
  is_enabled INTEGER NOT NULL DEFAULT 1,
  display_order INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(server_id, slug)
);
CREATE TABLE mcp_tool (
  id INTEGER PRIMARY KEY,
  connection_id INTEGER NOT NULL REFERENCES mcp_connection(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  input_schema TEXT NOT NULL DEFAULT '{}',
  custom_name TEXT,
  custom_description TEXT,
  is_allowed INTEGER NOT NULL DEFAULT 1,
  access_mode TEXT NOT NULL DEFAULT 'UNKNOWN',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(connection_id, name)
);
CREATE TABLE mcp_tool_embedding_cache (
  id INTEGER PRIMARY KEY,
  tool_id INTEGER NOT NULL REFERENCES mcp_tool(id) ON DELETE CASCADE,
  model_id TEXT NOT NULL,
  text_version INTEGER NOT NULL,
  content_hash TEXT NOT NULL,
  dim INTEGER NOT NULL,
  vector BLOB NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  UNIQUE(tool_id, model_id, text_version)
);
CREATE TABLE audit_log (
  id INTEGER PRIMARY KEY,
  server_id INTEGER NOT NULL REFERENCES mcp_server(id) ON DELETE CASCADE,
  tool_name TEXT NOT NULL,
  duration_ms INTEGER NOT NULL,
  is_success INTEGER NOT NULL DEFAULT 1,
  client_name TEXT,
  created_at TEXT NOT NULL
);
CREATE TABLE audit_log_daily_summary (
  day TEXT NOT NULL,
  server_id INTEGER NOT NULL,
  connection_name TEXT NOT NULL DEFAULT '',
  request_count INTEGER NOT NULL DEFAULT 0,
  success_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(day, server_id, connection_name)
);
CREATE TABLE audit_log_daily_client_summary (
  day TEXT NOT NULL,
  client_name TEXT NOT NULL,
  request_count INTEGER NOT NULL DEFAULT 0,
  success_count INTEGER NOT NULL DEFAULT 0,
  error_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(day, client_name)
);
CREATE TABLE auth_token (
  id INTEGER PRIMARY KEY,
  access_token TEXT NOT NULL,
  refresh_token TEXT,
  id_token TEXT,
  expires_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE oauth_client (
  id INTEGER PRIMARY KEY,
  server_url TEXT NOT NULL UNIQUE,
  client_id TEXT NOT NULL,
  client_secret TEXT,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE ai_coding_metric (
  id INTEGER PRIMARY KEY,
  tool TEXT NOT NULL,
  model TEXT,
  category TEXT NOT NULL,
  value REAL NOT NULL,
  recorded_at TEXT NOT NULL,
  attributes_json TEXT
);
CREATE TABLE ai_coding_trace (
  id INTEGER PRIMARY KEY,
  tool TEXT NOT NULL,
  model TEXT,
  started_at TEXT NOT NULL,
  ended_at TEXT,
  duration_ms INTEGER,
  status TEXT,
  attributes_json TEXT
);
CREATE TABLE ai_coding_metric_hourly_summary (
  bucket TEXT NOT NULL,
  tool TEXT NOT NULL,
  model TEXT NOT NULL,
  metric_name TEXT NOT NULL,
  total_value REAL NOT NULL DEFAULT 0,
  sample_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(bucket, tool, model, metric_name)
);
CREATE TABLE ai_coding_member_daily_summary (
  day TEXT NOT NULL,
  member TEXT NOT NULL,
  tool TEXT NOT NULL,
  input_tokens REAL NOT NULL DEFAULT 0,
  output_tokens REAL NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  session_count INTEGER NOT NULL DEFAULT 0,
  last_seen_at TEXT NOT NULL,
  PRIMARY KEY(day, member, tool)
);
)sql";

// SQLite accepts ADD COLUMN with NOT NULL only together with a non-null default, which existing
// rows then take: an oauth_client row from version 1 gets '{}' as its metadata and 'none' as its
// method, while protected_resource reads as NULL. The changes to the ai_coding tables run even on
// a new file, although step 7 drops those tables, because each step expects the exact schema of
// the one before.
constexpr std::string_view kOauthAndTelemetry = R"sql(
ALTER TABLE oauth_client ADD COLUMN auth_server_metadata TEXT NOT NULL DEFAULT '{}';
ALTER TABLE oauth_client ADD COLUMN protected_resource TEXT;
ALTER TABLE oauth_client ADD COLUMN token_endpoint_auth_method TEXT NOT NULL DEFAULT 'none';
ALTER TABLE oauth_client ADD COLUMN is_dcr INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ai_coding_metric ADD COLUMN metric_name TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE ai_coding_metric ADD COLUMN token_type TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN sync_profile TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN sync_manager_url TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN sync_user_id TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN sync_status TEXT NOT NULL DEFAULT 'PENDING';
ALTER TABLE ai_coding_metric ADD COLUMN synced_at TEXT;
ALTER TABLE ai_coding_metric ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ai_coding_metric ADD COLUMN last_sync_error TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN trace_id TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE ai_coding_trace ADD COLUMN span_name TEXT NOT NULL DEFAULT 'unknown';
ALTER TABLE ai_coding_trace ADD COLUMN span_kind TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN category TEXT NOT NULL DEFAULT 'other';
ALTER TABLE ai_coding_trace ADD COLUMN sync_profile TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN sync_manager_url TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN sync_user_id TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN sync_status TEXT NOT NULL DEFAULT 'PENDING';
ALTER TABLE ai_coding_trace ADD COLUMN synced_at TEXT;
ALTER TABLE ai_coding_trace ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE ai_coding_trace ADD COLUMN last_sync_error TEXT;
)sql";

// Audit rows that already exist become 'tools/call' over 'STDIO' with zero bytes and the state
// 'PENDING'. Step 9 selects rows by this sync_status, so the column has to exist before that step
// runs.
constexpr std::string_view kMcpRuntimeAndAudit = R"sql(
ALTER TABLE mcp_server ADD COLUMN display_order INTEGER NOT NULL DEFAULT 0;
ALTER TABLE mcp_connection ADD COLUMN manager_catalog_id TEXT;
ALTER TABLE audit_log ADD COLUMN method TEXT NOT NULL DEFAULT 'tools/call';
ALTER TABLE audit_log ADD COLUMN transport_type TEXT NOT NULL DEFAULT 'STDIO';
ALTER TABLE audit_log ADD COLUMN input_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audit_log ADD COLUMN output_bytes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audit_log ADD COLUMN error_code INTEGER;
ALTER TABLE audit_log ADD COLUMN error_summary TEXT;
ALTER TABLE audit_log ADD COLUMN detail TEXT;
ALTER TABLE audit_log ADD COLUMN pii_detections TEXT;
ALTER TABLE audit_log ADD COLUMN pii_policy TEXT;
ALTER TABLE audit_log ADD COLUMN response_pii_detections TEXT;
ALTER TABLE audit_log ADD COLUMN response_pii_policy TEXT;
ALTER TABLE audit_log ADD COLUMN sync_status TEXT NOT NULL DEFAULT 'PENDING';
ALTER TABLE audit_log ADD COLUMN synced_at TEXT;
ALTER TABLE audit_log ADD COLUMN retry_count INTEGER NOT NULL DEFAULT 0;
ALTER TABLE audit_log ADD COLUMN last_sync_tried_at TEXT;
ALTER TABLE audit_log ADD COLUMN connection_name TEXT;
ALTER TABLE audit_log ADD COLUMN client_version TEXT;
)sql";

// The default of 1 keeps connections that already exist allowed.
constexpr std::string_view kCanonicalCatalogAudit = R"sql(
ALTER TABLE mcp_connection ADD COLUMN manager_canonical_catalog_id TEXT;
ALTER TABLE mcp_connection ADD COLUMN manager_distribution_allowed INTEGER NOT NULL DEFAULT 1;
ALTER TABLE audit_log ADD COLUMN catalog_id TEXT;
ALTER TABLE audit_log ADD COLUMN http_status INTEGER;
)sql";

// The composite key allows one fingerprint per tool and key, and the second table holds at most
// one endpoint per tool. The CHECK lists refuse any other tool name, so supporting a further tool
// takes a new migration, as step 8 does.
constexpr std::string_view kToolConfigOwnership = R"sql(
CREATE TABLE tool_config_ownership (
  tool TEXT NOT NULL CHECK (tool IN ('claude-code', 'codex')),
  key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  written_at TEXT NOT NULL,
  PRIMARY KEY(tool, key)
);
CREATE TABLE tool_config_foreign_endpoint (
  tool TEXT PRIMARY KEY CHECK (tool IN ('claude-code', 'codex')),
  endpoint TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
)sql";

// CHECK (id = 1) together with the primary key limits desktop_device and desktop_device_sync to a
// single row: an id of 2 fails the check and a second 1 fails the key. Writers therefore have to
// update or replace that row. desktop_device_token holds one row for each permitted source
// instead.
constexpr std::string_view kDesktopDevice = R"sql(
CREATE TABLE desktop_device (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  installation_id TEXT NOT NULL,
  manager_url TEXT,
  device_id TEXT,
  organization_id TEXT,
  organization_name TEXT,
  owner_email TEXT,
  registered_at TEXT,
  revoked_at TEXT,
  updated_at TEXT NOT NULL
);
CREATE TABLE desktop_device_token (
  source TEXT PRIMARY KEY CHECK (source IN ('claude_code.otel', 'codex.otel')),
  secret_ref TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  issued_at TEXT NOT NULL
);
CREATE TABLE desktop_device_sync (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  state TEXT NOT NULL,
  detail TEXT,
  policy_version TEXT,
  tools_json TEXT NOT NULL DEFAULT '{}',
  checked_at TEXT NOT NULL
);
)sql";

// The rows of the four tables are discarded, not copied elsewhere. The last statement needs
// desktop_device_sync from step 6, so this batch cannot move ahead of that one.
constexpr std::string_view kDropLocalAiTelemetry = R"sql(
DROP TABLE IF EXISTS ai_coding_metric;
DROP TABLE IF EXISTS ai_coding_trace;
DROP TABLE IF EXISTS ai_coding_metric_hourly_summary;
DROP TABLE IF EXISTS ai_coding_member_daily_summary;
ALTER TABLE desktop_device_sync ADD COLUMN desktop_json TEXT;
)sql";

// SQLite cannot change a CHECK constraint: each table is rebuilt under a temporary name.
constexpr std::string_view kGeminiCliToolConfig = R"sql(
CREATE TABLE tool_config_ownership_next (
  tool TEXT NOT NULL CHECK (tool IN ('claude-code', 'codex', 'gemini-cli')),
  key TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  written_at TEXT NOT NULL,
  PRIMARY KEY(tool, key)
);
INSERT INTO tool_config_ownership_next(tool, key, fingerprint, written_at)
  SELECT tool, key, fingerprint, written_at FROM tool_config_ownership;
DROP TABLE tool_config_ownership;
ALTER TABLE tool_config_ownership_next RENAME TO tool_config_ownership;

CREATE TABLE tool_config_foreign_endpoint_next (
  tool TEXT PRIMARY KEY CHECK (tool IN ('claude-code', 'codex', 'gemini-cli')),
  endpoint TEXT NOT NULL,
  recorded_at TEXT NOT NULL
);
INSERT INTO tool_config_foreign_endpoint_next(tool, endpoint, recorded_at)
  SELECT tool, endpoint, recorded_at FROM tool_config_foreign_endpoint;
DROP TABLE tool_config_foreign_endpoint;
ALTER TABLE tool_config_foreign_endpoint_next RENAME TO tool_config_foreign_endpoint;

CREATE TABLE desktop_device_token_next (
  source TEXT PRIMARY KEY CHECK (source IN ('claude_code.otel', 'codex.otel', 'gemini_cli.otel')),
  secret_ref TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  issued_at TEXT NOT NULL
);
INSERT INTO desktop_device_token_next(source, secret_ref, expires_at, issued_at)
  SELECT source, secret_ref, expires_at, issued_at FROM desktop_device_token;
DROP TABLE desktop_device_token;
ALTER TABLE desktop_device_token_next RENAME TO desktop_device_token;
)sql";

// Rows recorded before owners existed belong to the one signed-in user, if any.
constexpr std::string_view kAuditLogOwner = R"sql(
ALTER TABLE audit_log ADD COLUMN owner_issuer TEXT;
ALTER TABLE audit_log ADD COLUMN owner_subject TEXT;
ALTER TABLE audit_log ADD COLUMN owner_organization TEXT;
UPDATE audit_log SET
  owner_issuer = (SELECT value FROM app_setting WHERE key = 'oidcIssuer'),
  owner_subject = (SELECT value FROM app_setting WHERE key = 'authSubject'),
  owner_organization = (
    SELECT CASE WHEN json_valid(value) THEN json_extract(value, '$.organizationSlug') END
    FROM app_setting WHERE key = 'organizationProfile')
WHERE sync_status <> 'SYNCED'
  AND EXISTS (SELECT 1 FROM app_setting WHERE key = 'activeProfile' AND value = 'organization')
  AND EXISTS (SELECT 1 FROM app_setting WHERE key = 'oidcIssuer')
  AND EXISTS (SELECT 1 FROM app_setting WHERE key = 'authSubject');
)sql";

// Nullable and without a default, so a sync row that already exists reads NULL here until it is
// written again.
constexpr std::string_view kCoworkContentCapturePolicy = R"sql(
ALTER TABLE desktop_device_sync ADD COLUMN cowork_content_capture_json TEXT;
)sql";

constexpr std::string_view kCopilotOtelToken = R"sql(
CREATE TABLE desktop_device_token_next (
  source TEXT PRIMARY KEY
    CHECK (source IN ('claude_code.otel', 'codex.otel', 'gemini_cli.otel', 'copilot.otel')),
  secret_ref TEXT NOT NULL,
  expires_at TEXT NOT NULL,
  issued_at TEXT NOT NULL
);
INSERT INTO desktop_device_token_next(source, secret_ref, expires_at, issued_at)
  SELECT source, secret_ref, expires_at, issued_at FROM desktop_device_token;
DROP TABLE desktop_device_token;
ALTER TABLE desktop_device_token_next RENAME TO desktop_device_token;
ALTER TABLE desktop_device_sync ADD COLUMN copilot_policy_json TEXT;
)sql";

// The loop runs the entries in array order, so versions must ascend. A change to the schema
// belongs in a new entry at the end: a file at version 8 never runs entries 1 to 8 again, so an
// edit to one of them would reach new files only. A batch must not contain BEGIN or COMMIT,
// because it runs inside the transaction that run_migrations opened.
constexpr Migration kMigrations[] = {
    {1, "baseline", kBaseline},
    {2, "oauth-and-telemetry", kOauthAndTelemetry},
    {3, "mcp-runtime-and-audit", kMcpRuntimeAndAudit},
    {4, "canonical-catalog-audit", kCanonicalCatalogAudit},
    {5, "tool-config-ownership", kToolConfigOwnership},
    {6, "desktop-device", kDesktopDevice},
    {7, "drop-local-ai-telemetry", kDropLocalAiTelemetry},
    {8, "gemini-cli-tool-config", kGeminiCliToolConfig},
    {9, "audit-log-owner", kAuditLogOwner},
    {10, "cowork-content-capture-policy", kCoworkContentCapturePolicy},
    {11, "copilot-otel-token", kCopilotOtelToken},
};
// Stops the build when an entry is added without raising kLatestSchemaVersion, or the reverse. It
// compares the number of entries, not their version fields, so it relies on versions counting up
// from 1 without gaps.
static_assert(std::size(kMigrations) == kLatestSchemaVersion);

// Hands an accepted version on unchanged so that it can stand in an and_then chain. With the
// latest version at 11, 0 and 11 pass, while 12 gives an error that names both numbers.
Result<std::int64_t> refuse_newer_version(std::int64_t version) {
  if (version <= kLatestSchemaVersion) return version;
  return fail("Desktop v2 DBのスキーマv" + std::to_string(version) + "はこのアプリのv" +
              std::to_string(kLatestSchemaVersion) + "より新しいため移行できません");
}

// The steps inside the transaction: apply what is due, record every migration, check the file.
Result<void> migrate_within_transaction(sqlite::Connection& connection, std::int64_t old_version) {
  for (const Migration& migration : kMigrations) {
    // From version 4, entries 5 to 11 run; from 11 none do. The recording below is outside this
    // condition and happens for skipped entries too.
    if (migration.version > old_version) {
      if (auto applied = connection.execute(migration.sql); !applied) return applied;
    }
    // Prepared after the batch has run because on a new file schema_migration exists only once the
    // baseline has created it. OR IGNORE keeps the row and the first applied_at of a version
    // recorded earlier. A version that was applied without a record, such as the baseline in the
    // migration smoke test, gets its row now, with the present time.
    auto record = connection.prepare(
        "INSERT OR IGNORE INTO schema_migration(version,name,applied_at) VALUES(?1,?2,?3)");
    if (!record) return fail(record.error());
    record->bind(1, migration.version)
        .bind(2, migration.name)
        .bind(3, format_db_timestamp(std::chrono::system_clock::now()));
    if (auto recorded = record->run(); !recorded) return recorded;
  }
  // SQLite keeps user_version in the database header, so a rollback restores the old number
  // together with the old tables.
  if (auto written = connection.set_user_version(kLatestSchemaVersion); !written) return written;
  // Checked before the commit, while the changes can still be undone. SQLite answers with the
  // single text "ok" for a sound file and otherwise with descriptions of the problems, which go
  // into the error.
  auto integrity = connection.integrity_check();
  if (!integrity) return fail(integrity.error());
  if (*integrity != "ok") return fail("DB整合性検査に失敗しました: " + *integrity);
  return {};
}

}  // namespace

// The span views a constant array with static storage, so it stays valid for the whole run of the
// program.
std::span<const Migration> migrations() { return kMigrations; }

Result<void> run_migrations(sqlite::Connection& connection) {
  // This first read takes no write lock, so a file from a newer program is turned away without
  // blocking its other users.
  auto old_version = connection.user_version().and_then(refuse_newer_version);
  if (!old_version) return fail(old_version.error());
  // IMMEDIATE takes the write lock here and not at the first write, so the version read next
  // cannot change before the commit. If this fails, no transaction is open and there is nothing to
  // roll back.
  if (auto begun = connection.execute("BEGIN IMMEDIATE"); !begun) return begun;
  // Another process may have migrated the file between the first read and the write lock (two
  // openers of a new file, or a newer agent): the version that counts is the one read under the
  // lock, and a newer one is refused there too rather than written over.
  auto migrated = connection.user_version()
                      .and_then(refuse_newer_version)
                      .and_then([&](std::int64_t locked_version) {
                        // Passes the version read under the lock, not old_version. If two openers
                        // both read 0 and the other one commits first, this one now sees 11 and
                        // runs no batch; with the stale 0 it would run the baseline again and fail
                        // on the existing tables.
                        return migrate_within_transaction(connection, locked_version);
                      });
  // A refused version, a failed batch and a failed integrity check all arrive here. The result of
  // the rollback is dropped so that the caller gets the error that caused it.
  if (!migrated) {
    (void)connection.execute("ROLLBACK");
    return migrated;
  }
  return connection.execute("COMMIT");
}

}  // namespace nuvari
