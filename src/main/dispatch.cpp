#include "main/dispatch.h"

#include <string>

#include "application/tool_config/copilot_token.h"
#include "main/module_entry.h"
#include "main/tray_loader.h"
#include "modes/modes_module.h"

namespace nuvari {
namespace {

int copilot_otlp_headers_mode(const Arguments&) {
  print_copilot_otlp_headers();
  return 0;
}

int e2e_fixture_mode(const Arguments&) {
  write_line(stderr, "Desktop v2 E2E fixture requires the e2e-webdriver feature");
  return 2;
}

// A mode of the modes module; a module that cannot be loaded is that mode's failure.
template <const ModuleMode& mode>
int module_mode(const Arguments& arguments) {
  auto exit_code = run_module_entry(NUVARI_MODES_MODULE, mode.symbol, arguments);
  if (exit_code) return *exit_code;
  write_line(stderr, std::string(mode.failure_prefix) + exit_code.error());
  return kModeFailureExitCode;
}

struct Mode {
  std::string_view flag;
  int (*run)(const Arguments&);
};

// Tried in this order; the first flag present decides, wherever it and the others stand.
constexpr Mode kModes[] = {
    {"--copilot-otlp-headers", copilot_otlp_headers_mode},
    {"--e2e-fixture", e2e_fixture_mode},
    {kAiClientConfigSmokeMode.flag, module_mode<kAiClientConfigSmokeMode>},
    {kDatabaseMigrationSmokeMode.flag, module_mode<kDatabaseMigrationSmokeMode>},
    {kCredentialVaultSmokeMode.flag, module_mode<kCredentialVaultSmokeMode>},
    {kMcpProxyMode.flag, module_mode<kMcpProxyMode>},
};

}  // namespace

int dispatch_command_line(const Arguments& arguments) {
  for (const Mode& mode : kModes) {
    if (has_flag(arguments, mode.flag)) return mode.run(arguments);
  }
  return run_tray_module(arguments);
}

}  // namespace nuvari
