/*
 * Reports whether either of two known folders exists under LOCALAPPDATA; without that variable the
 * result is a default probe.
 */
#include "application/tool_config/claude_desktop_probe.h"

#include <cstdlib>
#include <filesystem>

namespace nuvari {
namespace {

bool entry_exists(const std::filesystem::path& path) {
  // With an error_code the check does not throw; a failed lookup counts as absent.
  std::error_code error;
  return std::filesystem::exists(path, error);
}

}  // namespace

CoworkProbe probe_claude_cowork() {
  const char* local_app_data = std::getenv("LOCALAPPDATA");
  if (local_app_data == nullptr) return {};
  const std::filesystem::path folder(local_app_data);
  return {entry_exists(folder / "AnthropicClaude") || entry_exists(folder / "Packages" / "Claude_pzs8sxrjxfjjc"),
          std::nullopt};
}

}  // namespace nuvari
