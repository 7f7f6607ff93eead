/*
 * Turns the JSON text of the overrides file into a TestConfig and keeps one result in force for
 * the whole process. The parser hands the root object to a small reader for each kind of setting
 * and stops at the first failure, so a configuration is either complete or refused. The first
 * test_config() call loads it under a mutex, and later calls cost one atomic load. A reload takes
 * the same mutex and publishes a new object beside the old ones. system_path() goes through
 * test_config(), so it can trigger the first load, which ends the process when the file is bad.
 */
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <list>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "support/test_config.h"

namespace nuvari {
namespace {

// The result has two layers: a failure means the value has the wrong type, an empty optional means
// the key is missing or null. Callers test `!value` for the error first and `*value` for presence
// second. An empty text counts as present.
Result<std::optional<std::string>> optional_string(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string())
    return fail(std::string("NUVARI_TEST_CONFIG: `") + key + "` must be a string");
  return std::optional<std::string>{it->get<std::string>()};
}

// `loopbackHosts`: an object from host pattern to port, {"*.orgs.nuvari.test": 44300}.
Result<std::vector<TestConfig::LoopbackHost>> loopback_hosts(const nlohmann::json& object) {
  std::vector<TestConfig::LoopbackHost> hosts;
  auto it = object.find("loopbackHosts");
  if (it == object.end() || it->is_null()) return hosts;
  constexpr const char* kShape =
      "NUVARI_TEST_CONFIG: `loopbackHosts` must map host patterns to ports";
  if (!it->is_object()) return fail(kShape);
  // nlohmann::json iterates an object in sorted key order, not file order, and loopback_port()
  // takes the first match. `*` sorts before letters and digits, so with {"a.nuvari.test": 1,
  // "*.nuvari.test": 2} the host a.nuvari.test gets port 2.
  for (const auto& [pattern, port] : it->items()) {
    // The range is checked in 64 bits before the narrowing, since 65536 cast straight to 16 bits
    // would become 0. Negative numbers and 80.0 already fail is_number_unsigned().
    if (!port.is_number_unsigned() || port.get<std::uint64_t>() == 0 ||
        port.get<std::uint64_t>() > 65535) {
      return fail(kShape);
    }
    hosts.push_back({pattern, static_cast<std::uint16_t>(port.get<std::uint64_t>())});
  }
  return hosts;
}

// `elevation`: {"result": "exited" | "cancelled" | "launchFailed" | "noResult", "code": 0,
// "inputFile": "/path", "argumentsFile": "/path"}.
Result<std::optional<TestConfig::ScriptedElevation>> scripted_elevation(
    const nlohmann::json& object) {
  auto it = object.find("elevation");
  if (it == object.end() || it->is_null()) return std::optional<TestConfig::ScriptedElevation>{};
  constexpr const char* kShape =
      "NUVARI_TEST_CONFIG: `elevation` must be {\"result\": "
      "exited|cancelled|launchFailed|noResult, \"code\": n}";
  if (!it->is_object()) return fail(kShape);
  TestConfig::ScriptedElevation elevation;
  // `result` is the one required member; a null is refused too, as it is not a string.
  auto result = it->find("result");
  if (result == it->end() || !result->is_string()) return fail(kShape);
  elevation.result = result->get<std::string>();
  if (elevation.result != "exited" && elevation.result != "cancelled" &&
      elevation.result != "launchFailed" && elevation.result != "noResult") {
    return fail(kShape);
  }
  // An absent code stays 0. Unlike the optional texts, an explicit null is refused here, because
  // it is not an unsigned number.
  auto code = it->find("code");
  if (code != it->end()) {
    if (!code->is_number_unsigned() || code->get<std::uint64_t>() > UINT32_MAX) return fail(kShape);
    elevation.code = static_cast<std::uint32_t>(code->get<std::uint64_t>());
  }
  // Both file names are looked up in the nested object `*it`, not in the root.
  auto input_file = optional_string(*it, "inputFile");
  if (!input_file) return fail(input_file.error());
  if (*input_file) elevation.input_file = std::filesystem::path(**input_file);
  auto arguments_file = optional_string(*it, "argumentsFile");
  if (!arguments_file) return fail(arguments_file.error());
  if (*arguments_file) elevation.arguments_file = std::filesystem::path(**arguments_file);
  return std::optional(std::move(elevation));
}

// `elevationCommand`: ["/absolute/program", "argument", ...].
Result<std::optional<std::vector<std::string>>> elevation_command(const nlohmann::json& object) {
  auto it = object.find("elevationCommand");
  if (it == object.end() || it->is_null()) return std::optional<std::vector<std::string>>{};
  constexpr const char* kShape =
      "NUVARI_TEST_CONFIG: `elevationCommand` must be a list of texts, an absolute program first";
  // Refusing an empty list here is what makes front() valid below.
  if (!it->is_array() || it->empty()) return fail(kShape);
  std::vector<std::string> command;
  for (const auto& part : *it) {
    if (!part.is_string()) return fail(kShape);
    command.push_back(part.get<std::string>());
  }
  // Only the leading slash is checked, so an empty first text is refused as well; whether the
  // program exists is not looked at.
  if (!command.front().starts_with('/')) return fail(kShape);
  return std::optional(std::move(command));
}

// Gives an all-default configuration when the variable is unset or empty, and ends the process
// with status 70 when the file cannot be read or parsed. A caller that gets control back can use
// the result without checking it.
TestConfig load_from_environment() {
  const char* file = std::getenv("NUVARI_TEST_CONFIG");
  if (file == nullptr || *file == '\0') return {};
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // A failed open marks `in`, while copying through rdbuf() leaves its flags alone. An empty file
  // therefore counts as read and is refused by the parser as not a JSON object.
  auto config = in ? parse_test_config(text.str()) : fail(std::string("cannot read ") + file);
  if (!config) {
    std::fprintf(stderr, "NUVARI_TEST_CONFIG: %s\n", config.error().c_str());
    std::exit(70);
  }
  return *config;
}

// Every configuration read stays until the process ends, so that a reload never pulls one from
// under a thread that holds a reference to it (an HTTP client looks its loopback port up per
// request); tests reload a handful of times.
std::mutex test_config_mutex;
// Null until the first load. The release store and acquire load make sure that a thread which sees
// the pointer also sees the finished TestConfig behind it.
std::atomic<const TestConfig*> test_config_in_force{nullptr};

// The caller must hold test_config_mutex, which guards the list. The new configuration is complete
// before its address is stored, so readers keep getting the previous one while the file is being
// read.
const TestConfig& load_test_config_into_force() {
  // A list never moves its elements, so addresses handed out stay good as more are added; a vector
  // would move them when it grows.
  static std::list<TestConfig> test_configs_read;
  const TestConfig& config = test_configs_read.emplace_back(load_from_environment());
  test_config_in_force.store(&config, std::memory_order_release);
  return config;
}

}  // namespace

Result<TestConfig> parse_test_config(const std::string& text) {
  // The last argument turns exceptions off, so bad syntax gives a discarded value instead. Valid
  // JSON such as `[]` or `5` gets past the parser and is refused by is_object().
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return fail("NUVARI_TEST_CONFIG: not a JSON object");
  TestConfig config;
  auto root = optional_string(json, "systemRoot");
  if (!root) return fail(root.error());
  if (*root) config.system_root = std::filesystem::path(**root);
  auto control_socket = optional_string(json, "headlessControlSocket");
  if (!control_socket) return fail(control_socket.error());
  if (*control_socket) config.headless_control_socket = std::filesystem::path(**control_socket);
  auto opened_urls = optional_string(json, "openedUrlsFile");
  if (!opened_urls) return fail(opened_urls.error());
  if (*opened_urls) config.opened_urls_file = std::filesystem::path(**opened_urls);
  auto ca_file = optional_string(json, "extraCaFile");
  if (!ca_file) return fail(ca_file.error());
  if (*ca_file) config.extra_ca_file = std::filesystem::path(**ca_file);
  auto build_throws = optional_string(json, "runtimeBuildThrowsWhile");
  if (!build_throws) return fail(build_throws.error());
  if (*build_throws) config.runtime_build_throws_while = std::filesystem::path(**build_throws);
  // Each pair joins a JSON key to the member it fills, so one loop serves all the plain text
  // settings. The texts are stored as given, and a missing key leaves its field empty.
  for (auto [key, field] : {std::pair{"authBase", &TestConfig::auth_base},
                            std::pair{"organizationDomain", &TestConfig::organization_domain},
                            std::pair{"cloudApiBase", &TestConfig::cloud_api_base},
                            std::pair{"updateEndpoint", &TestConfig::update_endpoint},
                            std::pair{"updaterPublicKey", &TestConfig::updater_public_key}}) {
    auto value = optional_string(json, key);
    if (!value) return fail(value.error());
    config.*field = std::move(*value);
  }
  auto hosts = loopback_hosts(json);
  if (!hosts) return fail(hosts.error());
  config.loopback_hosts = std::move(*hosts);
  // A scripted outcome and a command may both be present; nothing here rejects the combination.
  auto elevation = scripted_elevation(json);
  if (!elevation) return fail(elevation.error());
  config.elevation = std::move(*elevation);
  auto command = elevation_command(json);
  if (!command) return fail(command.error());
  config.elevation_command = std::move(*command);
  if (auto port = json.find("mcpRuntimePort"); port != json.end() && !port->is_null()) {
    if (!port->is_number_unsigned() || port->get<std::uint64_t>() == 0 ||
        port->get<std::uint64_t>() > 65535) {
      return fail("NUVARI_TEST_CONFIG: `mcpRuntimePort` must be a port number");
    }
    config.mcp_runtime_port = static_cast<std::uint16_t>(port->get<std::uint64_t>());
  }
  // A missing or null key keeps the default of true, so only an explicit false turns the jobs off.
  if (auto jobs = json.find("backgroundJobs"); jobs != json.end() && !jobs->is_null()) {
    if (!jobs->is_boolean())
      return fail("NUVARI_TEST_CONFIG: `backgroundJobs` must be true or false");
    config.background_jobs = jobs->get<bool>();
  }
  // Zero is refused because at least one task thread is needed.
  if (auto threads = json.find("taskThreads"); threads != json.end() && !threads->is_null()) {
    if (!threads->is_number_unsigned() || threads->get<std::uint64_t>() == 0 ||
        threads->get<std::uint64_t>() > 1024) {
      return fail("NUVARI_TEST_CONFIG: `taskThreads` must be a number from 1 to 1024");
    }
    config.task_threads = static_cast<std::size_t>(threads->get<std::uint64_t>());
  }
  if (auto allowed = json.find("taskPoolThreadsAllowed");
      allowed != json.end() && !allowed->is_null()) {
    // Zero is a meaningful limit here, unlike for `taskThreads`, and no upper bound is set.
    if (!allowed->is_number_unsigned()) {
      return fail(
          "NUVARI_TEST_CONFIG: `taskPoolThreadsAllowed` must be a number of threads, 0 or more");
    }
    config.task_pool_threads_allowed = static_cast<std::size_t>(allowed->get<std::uint64_t>());
  }
  return config;
}

const TestConfig& test_config() {
  if (const auto* config = test_config_in_force.load(std::memory_order_acquire)) return *config;
  std::lock_guard lock(test_config_mutex);
  // Another thread may have finished the load while this one waited for the lock. Without the
  // second look the file would be read again and the configuration already handed out would be
  // replaced.
  if (const auto* config = test_config_in_force.load(std::memory_order_acquire)) return *config;
  return load_test_config_into_force();
}

// Reads the file whether or not anything was loaded before. Other threads get the new values at
// their next test_config() call.
void reload_test_config() {
  std::lock_guard lock(test_config_mutex);
  load_test_config_into_force();
}

std::filesystem::path system_path(const std::filesystem::path& path) {
  const auto& root = test_config().system_root;
  if (!root) return path;
  // relative_path() drops the leading slash, because joining an absolute path with `/` would
  // discard the root. With the root /tmp/t, /etc/nuvari/desktop-policy.json becomes
  // /tmp/t/etc/nuvari/desktop-policy.json.
  return *root / path.relative_path();
}

}  // namespace nuvari
