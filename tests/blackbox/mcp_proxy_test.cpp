#include <sys/prctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <utility>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent_process.h"
#include "agent_session.h"
#include "child_processes.h"
#include "fakes/mcp_runtime_fixture.h"
#include "platform/processes.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::JsonRpcClient;
using testing::PipeDrain;

class McpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sandbox_.add_environment("NUVARI_CREDENTIAL_STORE=file");
    testing::create_fixture_database(database());
  }

  fs::path database() const { return sandbox_.agent_folder() / "desktop-v2.sqlite3"; }
  std::string launcher_log() const { return testing::read_whole_file(sandbox_.agent_folder() / "logs" / "mcp-stdio-launcher.log"); }

  std::unique_ptr<ChildProcess> start_proxy(const fs::path& executable, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "--mcp-proxy");
    auto child = ChildProcess::launch({executable, arguments, sandbox_.environment(), true});
    EXPECT_TRUE(child) << child.error();
    return child ? std::move(*child) : nullptr;
  }

  // Runs the proxy at `executable` to its end: its exit code (-1 when it did not start or end
  // normally) and its standard error.
  std::pair<int, std::string> run_to_end(const fs::path& executable) {
    auto proxy = start_proxy(executable, {});
    if (!proxy) return {-1, ""};
    PipeDrain errors(proxy->take_stderr());
    auto code = proxy->wait();
    return {code ? *code : -1, errors.text()};
  }

  // The agent beside a runtime of the test's own making: a script as `nuvari-node` (absent when
  // `node_script` is empty) and an empty sidecar/index.mjs; its modules are the built ones.
  fs::path agent_with_runtime(const std::string& node_script) {
    const fs::path folder = sandbox_.root() / "install";
    fs::create_directories(folder / "sidecar");
    fs::create_directories(sandbox_.root() / "lib");
    fs::create_directory_symlink(NUVARI_MODULE_FOLDER, sandbox_.root() / "lib" / "nuvari");
    std::error_code linked;
    fs::create_hard_link(NUVARI_AGENT_EXECUTABLE, folder / "nuvari_desktop_v2", linked);
    if (linked) fs::copy_file(NUVARI_AGENT_EXECUTABLE, folder / "nuvari_desktop_v2");
    std::ofstream(folder / "sidecar" / "index.mjs") << "";
    if (!node_script.empty()) {
      std::ofstream(folder / "nuvari-node") << "#!/bin/sh\n" << node_script;
      ::chmod((folder / "nuvari-node").c_str(), 0755);
    }
    return folder / "nuvari_desktop_v2";
  }

  // The agent whose real runtime program a test runs: the build's own, or, when
  // NUVARI_TEST_RUNTIME_NODE names another Node.js, a copy beside the built program whose
  // nuvari-node starts that one (the sidecar suite runs it so on each older release it supports).
  fs::path agent_with_real_runtime() {
    const char* node = std::getenv("NUVARI_TEST_RUNTIME_NODE");
    if (node == nullptr || *node == '\0') return NUVARI_AGENT_EXECUTABLE;
    const auto agent = agent_with_runtime("exec '" + std::string(node) + "' \"$@\"\n");
    fs::copy_file(fs::path(NUVARI_RUNTIME_FOLDER) / "sidecar" / "index.mjs", agent.parent_path() / "sidecar" / "index.mjs",
                  fs::copy_options::overwrite_existing);
    return agent;
  }

  // How a session ended: the proxy's process id and its error stream.
  struct SessionEnd {
    pid_t pid = -1;
    std::string errors;
  };

  // One run of the proxy with the real runtime: the handshake, `talk`, then the end of input, after
  // which the run must end with exit code 0, its audit rows stored.
  SessionEnd run_session(std::vector<std::string> arguments, const std::function<void(JsonRpcClient&)>& talk,
                         const fs::path& executable = NUVARI_AGENT_EXECUTABLE) {
    auto proxy = start_proxy(executable, std::move(arguments));
    if (!proxy) return {};
    PipeDrain errors(proxy->take_stderr());
    UniqueFd input = proxy->take_stdin();
    UniqueFd output = proxy->take_stdout();
    JsonRpcClient client(input.get(), output.get());
    auto initialized = client.initialize();
    EXPECT_TRUE(initialized.contains("result")) << initialized.dump();
    if (initialized.contains("result")) talk(client);
    input.reset();
    auto code = proxy->wait();
    EXPECT_EQ(code.value_or(-1), 0) << (code ? errors.text() : code.error());
    return {proxy->pid(), errors.text()};
  }

  // A second served server, which a run for one server must leave out.
  void add_other_server() {
    testing::execute_sql(database(),
                         "INSERT INTO mcp_server(id,name,slug,server_type,created_at,updated_at) VALUES(11,'other',"
                         "'other','OFFICIAL','t','t');"
                         "INSERT INTO mcp_connection(id,server_id,secret_id,name,slug,transport_type,command,"
                         "created_at,updated_at) VALUES(11,11,1,'other','other','STDIO','/bin/true','t','t');");
  }

  testing::Sandbox sandbox_;
};

TEST_F(McpProxyTest, AnMcpClientListsAndCallsToolsThroughTheRealRuntime) {
  const auto session = run_session({"--server", testing::kFixtureServer}, [](JsonRpcClient& client) {
    auto listed = client.request(2, "tools/list", nlohmann::json::object());
    std::vector<std::string> names;
    for (const auto& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"localtools__echo", "localtools__add"}));
    auto called = client.request(3, "tools/call", {{"name", "localtools__echo"}, {"arguments", {{"text", "hi"}}}});
    EXPECT_EQ(called["result"]["content"][0]["text"], "hi") << called.dump();
  }, agent_with_real_runtime());
  EXPECT_EQ(testing::query_number(database(), "SELECT count(*) FROM audit_log WHERE tool_name='echo'"), 1);
  const auto log = launcher_log();
  EXPECT_EQ(log.rfind("[INFO] Desktop v2 MCP proxy starting pid=" + std::to_string(session.pid) + "\n", 0), 0u)
      << log;
  EXPECT_TRUE(log.ends_with("[INFO] Desktop v2 MCP proxy exited code=0\n")) << log;
  // The runtime's own log lines reach the client's error stream and the launcher log; audit lines neither.
  EXPECT_NE(session.errors.find("@@NUVARI_RUNTIME@@applied:0"), std::string::npos) << session.errors;
  EXPECT_NE(log.find("@@NUVARI_RUNTIME@@applied:0"), std::string::npos);
  EXPECT_EQ(session.errors.find("@@NUVARI_AUDIT@@"), std::string::npos);
  EXPECT_EQ(log.find("@@NUVARI_AUDIT@@"), std::string::npos);
}

TEST_F(McpProxyTest, AnAuditRowThatCannotBeStoredLeavesAWarningAndTheRunGoesOn) {
  // The database refuses every audit row.
  testing::execute_sql(database(),
                       "CREATE TRIGGER refuse_audit BEFORE INSERT ON audit_log "
                       "BEGIN SELECT RAISE(ABORT, 'audit rows refused'); END;");
  // A refused row stops nothing: each call is served all the same, and the run ends with code 0.
  const auto session = run_session({"--server", testing::kFixtureServer}, [](JsonRpcClient& client) {
    int id = 2;
    for (const std::string text : {"one", "two"}) {
      auto called = client.request(id++, "tools/call", {{"name", "localtools__echo"}, {"arguments", {{"text", text}}}});
      EXPECT_EQ(called["result"]["content"][0]["text"], text) << called.dump();
    }
  });
  EXPECT_EQ(testing::query_number(database(), "SELECT count(*) FROM audit_log"), 0);
  // One warning line per refused row in the launcher log, nothing of it on the client's error stream.
  const std::string warning = "[WARN] MCP監査イベントを保存できませんでした: ";
  const auto log = launcher_log();
  std::size_t warnings = 0;
  for (std::size_t at = log.find(warning); at != std::string::npos; at = log.find(warning, at + 1)) {
    const auto line = log.substr(at, log.find('\n', at) - at);
    EXPECT_NE(line.find("audit rows refused"), std::string::npos) << line;
    ++warnings;
  }
  EXPECT_EQ(warnings, 2u) << log;
  EXPECT_EQ(session.errors.find("MCP監査イベント"), std::string::npos) << session.errors;
}

TEST_F(McpProxyTest, TheAuditRowNamesTheServerThatTheRuntimeRoutedTheCallTo) {
  testing::add_fixture_server(database(), 20, "a", "a connection");
  testing::add_fixture_server(database(), 21, "a__b", "a__b connection");
  const struct {
    const char* change;
    bool answered;  // by the upstream's echo
    const char* row;  // server id|tool name|status
  } cases[] = {
      // Both served: "a__b__echo" goes to the longer name.
      {"", true, "21|echo|200"},
      // "a__b" serves no tool: the runtime takes the call as the (unknown) tool "b__echo" of "a".
      {"INSERT INTO mcp_tool(id,connection_id,name,is_allowed,created_at,updated_at) VALUES(210,21,'echo',0,'t','t')",
       false, "20|b__echo|403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.change);
    testing::execute_sql(database(), std::string(c.change) + ";DELETE FROM audit_log");
    run_session({}, [&](JsonRpcClient& client) {
      auto called = client.request(2, "tools/call", {{"name", "a__b__echo"}, {"arguments", {{"text", "routed"}}}});
      if (c.answered) {
        EXPECT_EQ(called["result"]["content"][0]["text"], "routed") << called.dump();
      } else {
        EXPECT_TRUE(called.contains("error")) << called.dump();
      }
    });
    EXPECT_EQ(testing::query_number(database(), "SELECT count(*) FROM audit_log"), 1);
    EXPECT_EQ(testing::query_number(database(), std::string("SELECT count(*) FROM audit_log WHERE "
                                                            "server_id||'|'||tool_name||'|'||http_status='") +
                                                    c.row + "'"),
              1);
  }
}

TEST_F(McpProxyTest, AConnectionWhoseToolsAreAllSwitchedOffServesNoTool) {
  testing::add_fixture_server(database(), 20, "other", "other connection");
  testing::execute_sql(database(), "UPDATE mcp_tool SET is_allowed=0 WHERE connection_id=10");
  run_session({}, [](JsonRpcClient& client) {
    auto listed = client.request(2, "tools/list", nlohmann::json::object());
    std::vector<std::string> names;
    for (const auto& tool : listed["result"]["tools"]) names.push_back(tool["name"]);
    EXPECT_NE(std::find(names.begin(), names.end(), "other__echo"), names.end()) << listed.dump();
    for (const auto& name : names) EXPECT_FALSE(name.starts_with("localtools__")) << name;
    auto called = client.request(3, "tools/call", {{"name", "localtools__echo"}, {"arguments", {{"text", "hi"}}}});
    EXPECT_FALSE(called.contains("result")) << called.dump();
    EXPECT_TRUE(called.contains("error")) << called.dump();
  });
}

TEST_F(McpProxyTest, TheChildGetsGenerationZeroOfItsServerThenTheClientsBytesAndItsExitCodeIsTheRuns) {
  const fs::path record = sandbox_.root() / "record";
  fs::create_directories(record);
  const auto agent = agent_with_runtime(
      "IFS= read -r line; printf '%s' \"$line\" > '" + record.string() + "/first'\n"
      "env > '" + record.string() + "/env'\n"
      "cat > '" + record.string() + "/rest'\n"
      "echo '@@NUVARI_RUNTIME@@applied:0' >&2\n"
      "echo 'ended' >&2\n"
      "exit 3\n");
  add_other_server();
  auto proxy = start_proxy(agent, {"--server", testing::kFixtureServer});
  ASSERT_TRUE(proxy);
  PipeDrain errors(proxy->take_stderr());
  PipeDrain output(proxy->take_stdout());
  UniqueFd input = proxy->take_stdin();
  ASSERT_TRUE(write_all(input.get(), "client bytes\n"));
  input.reset();
  auto code = proxy->wait();
  ASSERT_TRUE(code) << code.error();
  EXPECT_EQ(*code, 3);

  auto first = nlohmann::json::parse(testing::read_whole_file(record / "first"));
  EXPECT_EQ(first["generation"], 0);
  EXPECT_FALSE(first["runtime"].contains("toolSearch"));
  ASSERT_EQ(first["runtime"]["configs"].size(), 1u) << first.dump();
  EXPECT_EQ(first["runtime"]["configs"][0]["name"], testing::kFixtureServer);
  EXPECT_EQ(testing::read_whole_file(record / "rest"), "client bytes\n");
  const auto env = testing::read_whole_file(record / "env");
  EXPECT_NE(env.find("NUVARI_MCP_RUNTIME_CONTROL_STDIN=1\n"), std::string::npos);
  EXPECT_EQ(env.find("NUVARI_MCP_HTTP_SERVER"), std::string::npos);
  // An acknowledgement is not interpreted: it is passed on like any other line.
  EXPECT_EQ(errors.text(), "@@NUVARI_RUNTIME@@applied:0\nended\n");
  EXPECT_TRUE(launcher_log().ends_with("@@NUVARI_RUNTIME@@applied:0\nended\n[INFO] Desktop v2 MCP proxy exited code=3\n"))
      << launcher_log();
}

TEST_F(McpProxyTest, WithoutTheRuntimeFilesTheRunFailsWithExitCodeOne) {
  const auto agent = agent_with_runtime("");
  const auto [code, errors] = run_to_end(agent);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(errors, "Desktop v2 MCP launcher failed: MCPランタイムが見つかりません: " +
                        (agent.parent_path() / "nuvari-node").string() + "\n");
}

// A system at its thread limit (the preloaded library refuses the threads std::thread would start
// after the first `GetParam()`): whichever of the proxy's three threads cannot start, the run ends
// with the reason and exit code 1, and the runtime child it started is stopped.
class ProxyThreadLimitTest : public McpProxyTest, public ::testing::WithParamInterface<int> {
 protected:
  // Whether a process named `name` is a child of this one.
  static bool has_child_named(const std::string& name) {
    for (pid_t child : testing::children_of(::getpid())) {
      if (read_process_file(child, "comm") == name + "\n") return true;
    }
    return false;
  }
};

TEST_P(ProxyThreadLimitTest, ARunWithoutItsThreadsStopsTheChildAndFails) {
  // A child the run left behind is handed to this process, where it would show.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  sandbox_.add_environment(std::string("LD_PRELOAD=") + NUVARI_FAIL_STD_THREADS);
  sandbox_.add_environment("FAIL_STD_THREADS_AFTER=" + std::to_string(GetParam()));
  const auto [code, errors] = run_to_end(agent_with_runtime("exec sleep 60\n"));
  EXPECT_EQ(code, 1);
  EXPECT_EQ(errors, "Desktop v2 MCP launcher failed: cannot start a thread: Resource temporarily unavailable\n");
  EXPECT_FALSE(has_child_named("sleep")) << "the runtime child outlived the failed run";
}

INSTANTIATE_TEST_SUITE_P(EachThreadOfTheRun, ProxyThreadLimitTest, ::testing::Values(0, 1, 2));

}  // namespace
}  // namespace nuvari
