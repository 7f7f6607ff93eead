// The modes module's exported modes (modes/modes_module.h), one function each.

#include <string>
#include <type_traits>

#include "application/ai_client/ai_client_smoke.h"
#include "application/desktop_runtime/mcp_proxy.h"
#include "infrastructure/sqlite/credential_vault_smoke.h"
#include "infrastructure/sqlite/migration_smoke.h"
#include "main/command_line.h"
#include "modes/modes_module.h"
#include "platform/linux/credential_store_selection.h"
#include "support/json_writer.h"

namespace nuvari {
namespace {

// Uses the same prefix as the process entry does when the module cannot be loaded, so both
// failures of a mode read alike.
void report_failure(const ModuleMode& mode, const std::string& message) {
  write_line(stderr, std::string(mode.failure_prefix) + message);
}

// A self-test prints its report as one compact line on standard output, or its failure line on
// standard error.
int report_self_test(const ModuleMode& mode, const Result<FreeJson>& report) {
  // Only an error fails the mode: a report that is present gives exit code 0, whatever it
  // contains.
  if (!report) {
    report_failure(mode, report.error());
    return kModeFailureExitCode;
  }
  write_line(stdout, write_json(*report));
  return 0;
}

// Runs against the agent's own credential store: the keyring, or the file store when chosen.
Result<FreeJson> credential_vault_smoke() {
  // The store is owned here and lent by reference, so it stays alive until the self-test returns;
  // the first * opens the result, the second the pointer it holds.
  auto store = open_agent_credential_store();
  if (!store) return fail(store.error());
  return run_credential_vault_smoke(**store);
}

}  // namespace
}  // namespace nuvari

// C linkage keeps the name unmangled, and default visibility exports it, so that the lookup by
// ModuleMode::symbol finds it. The arguments are not used.
extern "C" [[gnu::visibility("default")]] int nuvari_ai_client_config_smoke(int, char**) {
  return nuvari::report_self_test(nuvari::kAiClientConfigSmokeMode, nuvari::run_isolated_ai_client_smoke());
}

extern "C" [[gnu::visibility("default")]] int nuvari_database_migration_smoke(int, char**) {
  return nuvari::report_self_test(nuvari::kDatabaseMigrationSmokeMode, nuvari::run_migration_smoke());
}

extern "C" [[gnu::visibility("default")]] int nuvari_credential_vault_smoke(int, char**) {
  return nuvari::report_self_test(nuvari::kCredentialVaultSmokeMode, nuvari::credential_vault_smoke());
}

extern "C" [[gnu::visibility("default")]] int nuvari_mcp_proxy(int argc, char** argv) {
  // Copies the strings; argv + argc stops before the null pointer that ends the array.
  const nuvari::Arguments arguments(argv, argv + argc);
  // With arguments "--mcp-proxy --server x" the proxy gets "x"; without a value after "--server"
  // it gets nullopt. A code it returns becomes the process's own, while an error becomes
  // kModeFailureExitCode.
  auto exit_code = nuvari::run_mcp_proxy(nuvari::find_server_argument(arguments));
  if (!exit_code) {
    nuvari::report_failure(nuvari::kMcpProxyMode, exit_code.error());
    return nuvari::kModeFailureExitCode;
  }
  return *exit_code;
}

// The loader casts an untyped symbol to the entry type, so a changed signature would go unnoticed
// there; this check stops the build instead.
static_assert(std::is_same_v<decltype(&nuvari_ai_client_config_smoke), nuvari::ModeEntry> &&
              std::is_same_v<decltype(&nuvari_database_migration_smoke), nuvari::ModeEntry> &&
              std::is_same_v<decltype(&nuvari_credential_vault_smoke), nuvari::ModeEntry> &&
              std::is_same_v<decltype(&nuvari_mcp_proxy), nuvari::ModeEntry>);
