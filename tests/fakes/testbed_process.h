#pragma once

// The test organisation (testbed/) as a child process, for tests that run the agent or its
// clients against the real provider and management server over TLS. Link `nuvari_test_fakes`.
//
//   AgentSandbox sandbox;                                  // writes its test-config.json
//   TestbedProcess testbed(sandbox.root() / "test-config.json");
//   ASSERT_TRUE(testbed.ready()) << testbed.error();
//   // the file now also holds extraCaFile, loopbackHosts, authBase, organizationDomain and
//   // cloudApiBase; the agent started with it reaches the testbed's names on 127.0.0.1.
//   auto sign_in = testbed.control("POST", "/sign-in", {{"url", url}, {"username", "alice"}});
//
// It runs tests/tools/agent-testbed.mjs, which starts `node testbed/start.mjs`, waits for its
// description line and writes the configuration; the testbed stops with this object, or with the
// test process (the script watches the pipe this object holds).

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/testing/temp_folder.h"

namespace nuvari::testing {

class TestbedProcess {
 public:
  // Starts the testbed with `options` (those of testbed/start.mjs) and waits up to `timeout` for
  // it; the agent's keys are merged into `config_file` (created when missing).
  explicit TestbedProcess(std::filesystem::path config_file, std::vector<std::string> options = {},
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~TestbedProcess();
  TestbedProcess(const TestbedProcess&) = delete;
  TestbedProcess& operator=(const TestbedProcess&) = delete;

  bool ready() const { return !info_.is_null(); }
  // Why it is not ready.
  const std::string& error() const { return error_; }
  // The testbed's description line, parsed (see testbed/README.md).
  const nlohmann::json& info() const { return info_; }
  const std::filesystem::path& config_file() const { return config_file_; }
  // The organisation `slug` of the description, or null.
  nlohmann::json organization(const std::string& slug = "acme") const;

  struct ControlReply {
    int status = 0;       // 0 when the control port could not be reached
    nlohmann::json body;  // null for an empty or non-JSON body
  };
  // One request to the control interface; `body` is sent as JSON unless null.
  ControlReply control(const std::string& method, const std::string& path,
                       const nlohmann::json& body = nullptr) const;
  // The sequence number of the last request the testbed logged (0: none yet).
  std::int64_t last_request() const;
  // The requests logged after `since` (a sequence number) that carried `text`, a token say.
  std::size_t requests_bearing(const std::string& text, std::int64_t since) const;

 private:
  std::filesystem::path config_file_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json info_;
  std::string error_;
};

// A fixture that starts one testbed per test, its configuration file in a folder of its own.
class TestbedTest : public ::testing::Test {
 protected:
  void SetUp() override;
  TestbedProcess& testbed() { return *testbed_; }

 private:
  TempFolder folder_;
  std::unique_ptr<TestbedProcess> testbed_;
};

}  // namespace nuvari::testing
