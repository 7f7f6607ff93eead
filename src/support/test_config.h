#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

  // A CA certificate (PEM file) that HTTPS connections trust besides the system's roots.
  std::optional<std::filesystem::path> extra_ca_file;

  // Hosts whose connections go to 127.0.0.1 at `port` instead of their own address: an exact host
  // name, or "*.{domain}" for any single label below the domain.
  struct LoopbackHost {
    std::string pattern;
    std::uint16_t port = 0;
  };
  std::vector<LoopbackHost> loopback_hosts;

  // An elevation that runs nothing and ends as scripted: `result` is "exited", "cancelled",
  // "launchFailed" or "noResult", with `code`; the helper's input is written to `input_file` and
  // its arguments, one a line, to `arguments_file` when they are given.
  struct ScriptedElevation {
    std::string result;
    std::uint32_t code = 0;
    std::optional<std::filesystem::path> input_file;
    std::optional<std::filesystem::path> arguments_file;
  };
  std::optional<ScriptedElevation> elevation;
  // A program and its arguments that the elevation runs in place of pkexec and the helper (as
  // `make_command_elevator` runs them), when no outcome is scripted.
  std::optional<std::vector<std::string>> elevation_command;

  // The maker's addresses in place of the built-in ones, spelled as the test organisation prints
  // them: the auth base ("https://login.nuvari.test"), the organisation domain
  // ("orgs.nuvari.test") and the cloud API base ("https://api.nuvari.test").
  std::optional<std::string> auth_base;
  std::optional<std::string> organization_domain;
  std::optional<std::string> cloud_api_base;

  // The updater's endpoint and public key (the base64 of a minisign public key file, as the build
  // setting) in place of the built-in ones.
  std::optional<std::string> update_endpoint;
  std::optional<std::string> updater_public_key;

  // The loopback port of the HTTP MCP runtime in place of the fixed one, so that agents under test
  // can run side by side.
  std::optional<std::uint16_t> mcp_runtime_port;
  // While this file exists, every build of the runtime's configuration throws std::bad_alloc, as an
  // allocation that fails there would, so that a test can show what a throw under the runtime's
  // lock does to the agent.
  std::optional<std::filesystem::path> runtime_build_throws_while;

  // False: the setup step starts none of the background jobs, so that a test that stores a state of
  // its own (a sync status, tokens, audit rows) does not race a job over it.
  bool background_jobs = true;

  // The number of task threads in place of one per core (at least one), so that a test can show
  // what a machine with few cores does.
  std::optional<std::size_t> task_threads;
  // The threads the task pools may start before every further start is refused, as on a machine at
  // its thread limit (0: not even the first task thread starts).
  std::optional<std::size_t> task_pool_threads_allowed;

  // The loopback port for `host` (lower-case, as a parsed URL has it), when a pattern matches.
  std::optional<std::uint16_t> loopback_port(std::string_view host) const {
    for (const auto& entry : loopback_hosts) {
      const std::string_view pattern = entry.pattern;
      if (pattern == host) return entry.port;
      if (pattern.substr(0, 2) != "*.") continue;
      const auto domain = pattern.substr(1);
      if (host.size() <= domain.size() || host.substr(host.size() - domain.size()) != domain)
        continue;
      const auto label = host.substr(0, host.size() - domain.size());
      if (label.find('.') == std::string_view::npos) return entry.port;
    }
    return std::nullopt;
  }
};

// Parses the overrides file's text. Unknown keys are ignored so that older builds read newer files.
Result<TestConfig> parse_test_config(const std::string& text);

// The overrides in force, read at first use and again by reload_test_config(). A hooks build with
// an unreadable or malformed file stops the process: a test that silently ran against the real
// machine would be worse.
const TestConfig& test_config();

// Reads NUVARI_TEST_CONFIG again, for a test that changes it within the process (in a release build
// it does nothing). A reference taken before stays valid, holding the values it was read with.
void reload_test_config();

// `path` (absolute, such as /etc/nuvari/desktop-policy.json) under the configured system root.
std::filesystem::path system_path(const std::filesystem::path& path);

}  // namespace nuvari
