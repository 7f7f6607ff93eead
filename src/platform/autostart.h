#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/result.h"

namespace nuvari {

// Start at log-on.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  virtual Result<bool> is_enabled() = 0;
};

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/<app id>.desktop (~/.config without the
// variable), whose Exec line starts `executable` with `args`, quoted per the Desktop Entry rules.
std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable, std::vector<std::string> args);

// The Exec value that runs `argv`, quoted and escaped per the Desktop Entry specification.
std::string desktop_entry_exec(const std::vector<std::string>& argv);

}  // namespace nuvari
