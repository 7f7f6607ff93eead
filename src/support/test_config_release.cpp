/*
 * Answers every configuration request with an empty TestConfig, whatever the input, and returns
 * system paths unchanged.
 */
#include "support/test_config.h"

namespace nuvari {

Result<TestConfig> parse_test_config(const std::string&) { return TestConfig{}; }

const TestConfig& test_config() {
  static const TestConfig empty;
  return empty;
}

void reload_test_config() {}

std::filesystem::path system_path(const std::filesystem::path& path) { return path; }

}  // namespace nuvari
