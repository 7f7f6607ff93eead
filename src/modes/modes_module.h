#pragma once

#include <string_view>

// What the process entry and the modes module agree on. The modes that open the database, the
// credential store or the AI clients' configuration files (SQLite, libsodium, toml++ and the C++
// runtime) live in a shared module beside the executable (lib/nuvari/libnuvari_modes.so), loaded
// only for them: the executable itself, which GitHub Copilot runs before every telemetry export,
// then maps little beyond the C library. Header only: the entry links nothing of it.

namespace nuvari {

// A mode's exported function: runs with the process arguments and answers the exit code.
using ModeEntry = int (*)(int argc, char** argv);

// A mode of the module: its flag, its exported function, and the start of the line on standard
// error that reports its failure (a module that cannot be loaded included).
struct ModuleMode {
  std::string_view flag;
  const char* symbol;
  std::string_view failure_prefix;
};

inline constexpr ModuleMode kAiClientConfigSmokeMode{
    "--ai-client-config-smoke", "nuvari_ai_client_config_smoke", "Desktop v2 AI client config smoke failed: "};
inline constexpr ModuleMode kDatabaseMigrationSmokeMode{
    "--database-migration-smoke", "nuvari_database_migration_smoke", "Desktop v2 database migration smoke failed: "};
inline constexpr ModuleMode kCredentialVaultSmokeMode{
    "--credential-vault-smoke", "nuvari_credential_vault_smoke", "Desktop v2 credential vault smoke failed: "};
inline constexpr ModuleMode kMcpProxyMode{"--mcp-proxy", "nuvari_mcp_proxy", "Desktop v2 MCP launcher failed: "};

// The exit code of a failed mode.
inline constexpr int kModeFailureExitCode = 1;

}  // namespace nuvari
