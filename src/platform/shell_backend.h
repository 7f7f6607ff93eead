#pragma once

#include <string_view>

namespace nuvari {

enum class ShellBackend { kGtk, kHeadless };

// NUVARI_UI_BACKEND=headless selects the headless shell; anything else (or nothing) GTK. Header
// only: the process entry reads it to choose the tray module without linking any shell.
inline ShellBackend shell_backend_from(const char* variable) {
  return variable != nullptr && std::string_view(variable) == "headless" ? ShellBackend::kHeadless
                                                                          : ShellBackend::kGtk;
}

}  // namespace nuvari
