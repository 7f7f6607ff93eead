#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace nuvari {

// Overrides for tests, read from the JSON file named by NUVARI_TEST_CONFIG. Only builds with test
// hooks read it; in a release build every field is empty and the variable is ignored.
struct TestConfig {
  // Prefix under which machine-wide files (/etc/...) are looked up.
  std::optional<std::filesystem::path> system_root;
  // Where the shell's control socket listens (JSON lines; see platform/core/control_socket.h).
  std::optional<std::filesystem::path> headless_control_socket;
  // A file to which the URL opener appends each URL, one a line, instead of opening it.
  std::optional<std::filesystem::path> opened_urls_file;
};

// Parses the overrides file's text. Unknown keys are ignored so that older builds read newer files.
Result<TestConfig> parse_test_config(const std::string& text);

// The overrides in force, read once per process. A hooks build with an unreadable or malformed
// file stops the process: a test that silently ran against the real machine would be worse.
const TestConfig& test_config();

// `path` (absolute, such as /etc/nuvari/desktop-policy.json) under the configured system root.
std::filesystem::path system_path(const std::filesystem::path& path);

}  // namespace nuvari
