#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/result.h"

namespace nuvari {

// The start-at-log-on entry exactly as it is stored (none when there is none).
using AutostartEntry = std::optional<std::string>;

// Start at log-on.
class Autostart {
 public:
  virtual ~Autostart() = default;
  virtual Result<void> enable() = 0;
  virtual Result<void> disable() = 0;
  // Whether the entry would start the agent: an entry the user switched off in the desktop's
  // start-up settings counts as disabled.
  virtual Result<bool> is_enabled() = 0;
  // The entry as it stands, and the same bytes put back (or the entry removed when there was none).
  virtual Result<AutostartEntry> read_entry() = 0;
  virtual Result<void> write_entry(const AutostartEntry& entry) = 0;
};

// The XDG autostart entry $XDG_CONFIG_HOME/autostart/<app id>.desktop (~/.config without the
// variable), whose Exec line starts `executable` with `args`, quoted per the Desktop Entry rules.
std::unique_ptr<Autostart> make_autostart(std::filesystem::path executable, std::vector<std::string> args);

// The Exec value that runs `argv`, quoted and escaped per the Desktop Entry specification.
std::string desktop_entry_exec(const std::vector<std::string>& argv);

}  // namespace nuvari
