#include "main/command_line.h"

#include <algorithm>
#include <cstdio>

#include "application/ai_client/ai_client_smoke.h"
#include "application/desktop_runtime/mcp_proxy.h"
#include "application/tool_config/copilot_token.h"
#include "infrastructure/sqlite/credential_vault_smoke.h"
#include "infrastructure/sqlite/migration_smoke.h"
#include "main/tray_loader.h"
#include "platform/linux/credential_store_selection.h"

namespace nuvari {
namespace {

// Standard streams may be missing (the launcher gave none, or closed its end): text is then lost
// without changing the flow or the exit code.
void write_line(std::FILE* stream, const std::string& text) {
  const std::string line = text + "\n";
  (void)std::fwrite(line.data(), 1, line.size(), stream);
  (void)std::fflush(stream);
}

// A self-test prints its report as one compact line on standard output, or its failure line on
// standard error.
int report_self_test(const Result<FreeJson>& report, std::string_view failure_prefix) {
  if (!report) {
    write_line(stderr, std::string(failure_prefix) + report.error());
    return 1;
  }
  write_line(stdout, write_json(*report));
  return 0;
}

int copilot_otlp_headers_mode(const Arguments&) {
  print_copilot_otlp_headers();
  return 0;
}

int e2e_fixture_mode(const Arguments&) {
  write_line(stderr, "Desktop v2 E2E fixture requires the e2e-webdriver feature");
  return 2;
}

int ai_client_config_smoke_mode(const Arguments&) {
  return report_self_test(run_isolated_ai_client_smoke(),
                          "Desktop v2 AI client config smoke failed: ");
}

int database_migration_smoke_mode(const Arguments&) {
  return report_self_test(run_migration_smoke(), "Desktop v2 database migration smoke failed: ");
}

// Runs against the agent's own credential store: the keyring, or the file store when chosen.
Result<FreeJson> credential_vault_smoke() {
  auto store = open_agent_credential_store();
  if (!store) return fail(store.error());
  return run_credential_vault_smoke(**store);
}

int credential_vault_smoke_mode(const Arguments&) {
  return report_self_test(credential_vault_smoke(), "Desktop v2 credential vault smoke failed: ");
}

int mcp_proxy_mode(const Arguments& arguments) {
  auto exit_code = run_mcp_proxy(find_server_argument(arguments));
  if (!exit_code) {
    write_line(stderr, "Desktop v2 MCP launcher failed: " + exit_code.error());
    return 1;
  }
  return *exit_code;
}

struct Mode {
  std::string_view flag;
  int (*run)(const Arguments&);
};

// Tried in this order; the first flag present decides, wherever it and the others stand.
constexpr Mode kModes[] = {
    {"--copilot-otlp-headers", copilot_otlp_headers_mode},
    {"--e2e-fixture", e2e_fixture_mode},
    {"--ai-client-config-smoke", ai_client_config_smoke_mode},
    {"--database-migration-smoke", database_migration_smoke_mode},
    {"--credential-vault-smoke", credential_vault_smoke_mode},
    {"--mcp-proxy", mcp_proxy_mode},
};

}  // namespace

bool has_flag(std::span<const std::string> arguments, std::string_view flag) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [&](const std::string& argument) { return argument == flag; });
}

std::optional<std::string> find_server_argument(std::span<const std::string> arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--server") return arguments[i + 1];
  }
  return std::nullopt;
}

int dispatch_command_line(const Arguments& arguments) {
  for (const Mode& mode : kModes) {
    if (has_flag(arguments, mode.flag)) return mode.run(arguments);
  }
  return run_tray_module(arguments);
}

}  // namespace nuvari
