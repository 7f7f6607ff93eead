#pragma once

#include <optional>
#include <string>

namespace nuvari {

// Facts about the machine that the operating system keeps.
class SystemInfo {
 public:
  virtual ~SystemInfo() = default;

  // The machine's identifier as the system stores it (untrimmed), or none when it has none.
  virtual std::optional<std::string> machine_guid() const = 0;
};

// The machine this process runs on.
const SystemInfo& system_info();

}  // namespace nuvari
