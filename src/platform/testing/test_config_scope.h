#pragma once

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/testing/temp_folder.h"
#include "platform/testing/variable_scope.h"
#include "support/test_config.h"

namespace nuvari::testing {

// The test configuration `json` (none at all for nullopt) in force until the end of scope, whatever
// a case before it in the process set: written to a folder of its own, named by NUVARI_TEST_CONFIG
// and read again. At the end the variable is as it was, and read again.
class TestConfigScope {
 public:
  explicit TestConfigScope(const std::optional<std::string>& json)
      : variable_("NUVARI_TEST_CONFIG", json ? std::optional(written(*json)) : std::nullopt) {
    reload_test_config();
  }
  TestConfigScope(const TestConfigScope&) = delete;
  TestConfigScope& operator=(const TestConfigScope&) = delete;

  // The file, for a child process that reads the same configuration.
  std::filesystem::path path() const { return folder_.path() / "test-config.json"; }

 private:
  struct ReloadAtEnd {
    ~ReloadAtEnd() { reload_test_config(); }
  };

  std::string written(const std::string& json) const {
    std::ofstream(path()) << json;
    return path().string();
  }

  // Destroyed in the opposite order: the variable as it was, then read again.
  TempFolder folder_;
  ReloadAtEnd reload_at_end_;
  VariableScope variable_;
};

}  // namespace nuvari::testing
