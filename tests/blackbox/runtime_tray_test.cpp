#include <netinet/in.h>
#include <pwd.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>

#include <httplib.h>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "browser_sign_in.h"
#include "child_processes.h"
#include "fakes/mcp_runtime_fixture.h"
#include "mcp_http_client.h"
#include "fakes/other_account_port.h"
#include "fakes/testbed_process.h"
#include "platform/processes.h"

namespace nuvari::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// The runtime programs among the children of `parent`, each held from the scan on.
std::vector<FoundProcess> runtime_children(pid_t parent) {
  std::vector<FoundProcess> runtimes;
  for (auto& child : found_children_of(parent)) {
    if (child.read_file("cmdline").value_or("").find("sidecar/index.mjs") != std::string::npos)
      runtimes.push_back(std::move(child));
  }
  return runtimes;
}

// `pid`, a child of `parent`, and everything below it, each held from the scan on.
std::vector<FoundProcess> process_tree(pid_t pid, pid_t parent) {
  std::vector<FoundProcess> tree;
  tree.emplace_back(pid, parent);
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (auto& child : found_children_of(tree[i].pid())) tree.push_back(std::move(child));
  }
  return tree;
}

// A process left behind by the agent is handed to this process (a child subreaper): once it has
// ended it is reaped here, so that no test leaves it behind either.
bool gone(const FoundProcess& process) {
  if (!process.ended()) return false;
  ::waitpid(process.pid(), nullptr, WNOHANG);
  return true;
}

// The tray agent in organisation mode with its MCP runtime child: the fixture database (its one
// server a local upstream), the test organisation's names on loopback, the panel left closed.
class RuntimeTrayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    create_fixture_database(sandbox_.database_path());
    testbed_ = std::make_unique<TestbedProcess>(sandbox_.root() / "test-config.json");
    ASSERT_TRUE(testbed_->ready()) << testbed_->error();
  }

  std::uint16_t runtime_port() const {
    return nlohmann::json::parse(read_whole_file(sandbox_.root() / "test-config.json"))["mcpRuntimePort"]
        .get<std::uint16_t>();
  }
  std::string launcher_log() const {
    return read_whole_file(sandbox_.agent_folder() / "logs" / "mcp-stdio-launcher.log");
  }
  bool launcher_log_has(const std::string& line) const {
    return launcher_log().find(line + "\n") != std::string::npos;
  }
  // The launcher log's line once the runtime child serves the port.
  std::string listening_line() const {
    return "[INFO] MCP HTTP sidecar listening on 127.0.0.1:" + std::to_string(runtime_port());
  }

  // Installs the agent in a folder of its own, its modules beside it, and has the sandbox's agents
  // run that copy; answers the copy's folder, where the runtime program is up to the test.
  fs::path install_agent_copy() {
    const fs::path built = NUVARI_AGENT_EXECUTABLE;
    const auto bin = sandbox_.root() / "install" / "bin";
    fs::create_directories(bin / "sidecar");
    std::error_code linked;
    fs::create_hard_link(built, bin / built.filename(), linked);
    if (linked) fs::copy_file(built, bin / built.filename());
    fs::create_symlink(built.parent_path().parent_path() / "lib", bin.parent_path() / "lib");
    sandbox_.executable = bin / built.filename();
    return bin;
  }

  AgentSandbox sandbox_;
  std::unique_ptr<TestbedProcess> testbed_;
};

TEST_F(RuntimeTrayTest, ExitingTheAgentStopsTheRuntimeChildAndItsUpstreams) {
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  ASSERT_TRUE(eventually([&] { return launcher_log_has(listening_line()); })) << launcher_log();
  const auto runtimes = runtime_children(agent.process.pid());
  ASSERT_EQ(runtimes.size(), 1u);
  const pid_t runtime = runtimes[0].pid();
  const auto tree = process_tree(runtime, agent.process.pid());

  agent.control().request({{"op", "exit"}, {"code", 0}});
  ASSERT_EQ(agent.process.wait(seconds(30)), 0);
  // The agent stopped and reaped its child before it ended. A runtime it left behind, running or
  // ended but not reaped, would now be a child of this process (a child subreaper, which reaped the
  // agent only after its end had handed its children over); one the agent reaped is no child of
  // this process, whatever its number names by now.
  const pid_t waited = ::waitpid(runtime, nullptr, WNOHANG);
  const int wait_error = errno;
  EXPECT_TRUE(waited == -1 && wait_error == ECHILD)
      << "the agent left its runtime child " << runtime << " behind "
      << (waited == 0 ? "running" : waited == runtime ? "ended but not reaped" : std::strerror(wait_error));
  // The runtime's upstreams end with it.
  for (const auto& process : tree) {
    EXPECT_TRUE(eventually([&] { return gone(process); }, seconds(10))) << process.pid();
  }
}

// The agent binds the runtime's port itself. When another socket listens there first, the agent
// starts no runtime, and both logs name the account that holds the port, which the AI clients set
// up for the endpoint would reach.
class HeldRuntimePortTest : public RuntimeTrayTest {
 protected:
  void expect_holder_named(uid_t uid) {
    const passwd* account = ::getpwuid(uid);
    ASSERT_NE(account, nullptr);
    const std::string endpoint = "127.0.0.1:" + std::to_string(runtime_port());
    const std::string message =
        "cannot listen on " + endpoint + ": the port is held by the local account " +
        account->pw_name + " (uid " + std::to_string(uid) + "); AI clients set up for http://" +
        endpoint + "/mcp would reach that account, not this user's runtime";
    TrayAgent agent(sandbox_, {"--hidden-startup"});
    ASSERT_TRUE(agent.client);
    ASSERT_TRUE(eventually([&] {
      return launcher_log_has("[WARN] MCP HTTP sidecar is not running: " + message);
    })) << launcher_log();
    const auto logged = sandbox_.app_log();
    EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [&](const nlohmann::json& line) {
      return line.value("message", "") == "MCP HTTP sidecar cannot listen on its port" &&
             line["level"] == "warn" && line["context"] == nlohmann::json{{"error", message}};
    })) << read_whole_file(sandbox_.agent_folder() / "logs" / "app.log");
    EXPECT_TRUE(runtime_children(agent.process.pid()).empty());
    EXPECT_TRUE(agent.process.running());
  }
};

TEST_F(HeldRuntimePortTest, AnotherAccountsListenerIsNamedInTheLauncherLogAndTheAppLog) {
  if (!can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  OtherAccountPort holder(runtime_port(), OtherAccountPort::Mode::kHold);
  expect_holder_named(kOtherAccount);
  EXPECT_EQ(holder.finish(), "listened");
}

// The agent tries the port again by itself: once the other account lets it go, the runtime serves
// within a minute, with no runtime update to ask for it, and both logs say that the agent holds the
// port.
TEST_F(HeldRuntimePortTest, OnceAnotherAccountLetsThePortGoTheRuntimeServesWithoutAnUpdate) {
  if (!can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  // The sandbox starts no background job, so no job asks for a runtime update either.
  OtherAccountPort holder(runtime_port(), OtherAccountPort::Mode::kHold);
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  ASSERT_TRUE(eventually([&] {
    return launcher_log().find("[WARN] MCP HTTP sidecar is not running: cannot listen on ") != std::string::npos;
  })) << launcher_log();
  EXPECT_EQ(holder.finish(), "listened");

  ASSERT_TRUE(eventually([&] { return launcher_log_has(listening_line()); }, seconds(60))) << launcher_log();
  const auto answer = post_initialize(runtime_port(), "held-port-test");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error()) << "\n" << launcher_log();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_TRUE(launcher_log_has("[INFO] MCP HTTP sidecar holds its port 127.0.0.1:" + std::to_string(runtime_port())))
      << launcher_log();
  const auto logged = sandbox_.app_log();
  EXPECT_TRUE(std::any_of(logged.begin(), logged.end(), [](const nlohmann::json& line) {
    return line.value("message", "") == "MCP HTTP sidecar holds its port";
  }));
  for (const auto& event : agent.control().request({{"op", "events"}})["value"]) {
    EXPECT_NE(event["event"], "mcp-runtime-update") << event.dump();
  }
}

TEST_F(HeldRuntimePortTest, AListenerOfThisAccountsOwnIsNamedAsWell) {
  const UniqueFd holder(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The reserved port waits in TIME_WAIT, which only a listener that reuses addresses may bind.
  const int on = 1;
  ASSERT_EQ(::setsockopt(holder.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(runtime_port());
  ASSERT_EQ(::bind(holder.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(holder.get(), 1), 0);
  expect_holder_named(::getuid());
}

TEST_F(RuntimeTrayTest, ARuntimeThatCannotBeStartedLeavesTheWarningInTheLauncherLog) {
  // The runtime's script is there, its executable as each case leaves it.
  const auto bin = install_agent_copy();
  std::ofstream(bin / "sidecar" / "index.mjs") << "";
  const auto node = bin / "nuvari-node";

  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
  };
  const Case cases[] = {
      {"no runtime executable", [] {}, "MCPランタイムが見つかりません: " + node.string()},
      {"an executable that may not run",
       [&] {
         std::ofstream(node) << "#!/bin/sh\n";
         fs::permissions(node, fs::perms(0644));
       },
       "MCP HTTP sidecarを起動できませんでした: Permission denied"},
  };
  for (const auto& c : cases) {
    c.arrange();
    TrayAgent agent(sandbox_, {"--hidden-startup"});
    ASSERT_TRUE(agent.client) << c.name;
    EXPECT_TRUE(eventually([&] {
      return launcher_log_has("[WARN] MCP HTTP sidecar is not running: " + c.message);
    })) << c.name
        << "\n"
        << launcher_log();
    EXPECT_TRUE(runtime_children(agent.process.pid()).empty()) << c.name;
  }
}

// The runtime child is killed: the agent, which keeps the port bound, starts another, and a
// client that connects meanwhile waits in the port's queue and is answered by it. Another account
// trying to listen on the port all the while never gets it.
TEST_F(RuntimeTrayTest, AKilledRuntimeIsStartedAgainAndAnotherAccountNeverTakesItsPort) {
  if (!can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  ASSERT_TRUE(eventually([&] { return launcher_log_has(listening_line()); })) << launcher_log();
  const auto runtimes = runtime_children(agent.process.pid());
  ASSERT_EQ(runtimes.size(), 1u);

  OtherAccountPort taker(runtime_port(), OtherAccountPort::Mode::kTake);
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_TRUE(runtimes[0].kill_group());
  // Ended, its sockets closed, so that no answer can come from it.
  ASSERT_TRUE(eventually([&] { return runtimes[0].ended(); }, seconds(10)));
  const auto answer = post_initialize(runtime_port(), "killed-runtime-test");
  ASSERT_TRUE(answer) << httplib::to_string(answer.error()) << "\n" << launcher_log();
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_LT(std::chrono::steady_clock::now() - killed, seconds(10));
  const std::string tries = taker.finish();
  EXPECT_TRUE(tries.starts_with("tries=") && tries.ends_with(" listened=0")) << tries;
  // The killed one has ended: the one running now is another.
  EXPECT_EQ(runtime_children(agent.process.pid()).size(), 1u);
}

// A throw under the runtime's lock, at its start and at an update (the sign-out's), with the test
// hook that has every build of the runtime's configuration throw std::bad_alloc while a file
// exists: each time the agent recovers, says so in app.log, and serves again once the build works;
// a runtime child killed after each is started again, and a client that connects meanwhile is
// answered. The panel's status has the runtime up all along.
TEST_F(RuntimeTrayTest, AfterAThrowAtTheStartOrAnUpdateTheKilledRuntimeServesAgain) {
  const auto build_throws = sandbox_.root() / "runtime-build-throws";
  sandbox_.extend_test_config({{"runtimeBuildThrowsWhile", build_throws.string()}});
  ASSERT_NO_FATAL_FAILURE(remember_acme(sandbox_, *testbed_));
  const auto recovered = [&](const std::string& error) {
    const auto lines = sandbox_.app_log();
    return std::any_of(lines.begin(), lines.end(), [&](const nlohmann::json& line) {
      return line.value("message", "") ==
                 "MCP HTTP sidecar recovered from a failure; its runtime is started again" &&
             line["level"] == "warn" && line["context"] == nlohmann::json{{"error", error}};
    });
  };
  const auto answered = [&](const char* client) {
    const auto answer = post_initialize(runtime_port(), client);
    return answer && answer->status == 200;
  };
  std::ofstream(build_throws).close();
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  const auto kill_and_expect_served_again = [&](const char* client) {
    const auto runtimes = runtime_children(agent.process.pid());
    ASSERT_EQ(runtimes.size(), 1u);
    ASSERT_TRUE(runtimes[0].kill_group());
    ASSERT_TRUE(eventually([&] { return runtimes[0].ended(); }, seconds(10)));
    EXPECT_TRUE(answered(client)) << launcher_log();
    const auto status = agent.control().invoke("tray_get_status");
    EXPECT_EQ(status["value"]["runtime"], "up") << status.dump();
  };

  ASSERT_TRUE(eventually([&] { return recovered("MCP HTTP sidecar起動タスクに失敗しました: std::bad_alloc"); },
                         seconds(60)))
      << read_whole_file(sandbox_.agent_folder() / "logs" / "app.log");
  fs::remove(build_throws);
  // The supervisor's next try, a few seconds away at most, serves the client.
  EXPECT_TRUE(answered("after-the-start")) << launcher_log();
  ASSERT_NO_FATAL_FAILURE(kill_and_expect_served_again("after-the-start-and-a-kill"));

  sign_in_through_browser(agent.control(), *testbed_, "alice");
  std::ofstream(build_throws).close();
  const auto signed_out = agent.control().invoke("tray_sign_out");
  EXPECT_EQ(signed_out["ok"], true) << signed_out.dump();
  ASSERT_TRUE(eventually([&] { return recovered("MCP runtime更新タスクに失敗しました: std::bad_alloc"); },
                         seconds(60)))
      << read_whole_file(sandbox_.agent_folder() / "logs" / "app.log");
  fs::remove(build_throws);
  EXPECT_TRUE(answered("after-the-update")) << launcher_log();
  ASSERT_NO_FATAL_FAILURE(kill_and_expect_served_again("after-the-update-and-a-kill"));
}

TEST_F(RuntimeTrayTest, AFailedSetupStepEndsTheStartWith101AndLeavesNoRuntimeChild) {
  // The last setup step, the listing of the servers whose tools are searched, finds a row it
  // cannot read; the runtime's configuration, which reads only servers with a connection, can.
  execute_sql(sandbox_.database_path(),
              "ALTER TABLE mcp_server RENAME TO mcp_server_rows;"
              "CREATE VIEW mcp_server AS SELECT id,name,slug,description,server_type,is_enabled,"
              "request_redaction_policy,response_redaction_policy,toon_conversion_enabled,"
              "CASE WHEN slug = 'unreadable' THEN json('not json') ELSE dynamic_search_enabled END "
              "AS dynamic_search_enabled,display_order,created_at,updated_at FROM mcp_server_rows;"
              "INSERT INTO mcp_server_rows(id,name,slug,created_at,updated_at) "
              "VALUES(99,'unreadable','unreadable','t','t');");
  AgentProcess agent(sandbox_, {"--hidden-startup"});
  EXPECT_EQ(agent.wait(seconds(60)), 101) << agent.standard_error();
  EXPECT_NE(agent.standard_error().find("Failed to setup app: malformed JSON\n"), std::string::npos)
      << agent.standard_error();
  // The runtime child may have been started by then or not (its start runs as a task of its own);
  // either way none outlives the agent: one left behind would be handed to this process.
  EXPECT_TRUE(eventually([] { return runtime_children(::getpid()).empty(); }, seconds(10))) << launcher_log();
}

// Quit while the agent waits on a runtime child that never answers, with the runtime's lock held:
// the agent ends at once, well within the child's own limits (5 s for each answer), and leaves no
// child behind.
struct SilentRuntimeCase {
  const char* name;
  const char* script;  // NUVARI_MCP_RUNTIME_TEST_SCRIPT of the child
};
void PrintTo(const SilentRuntimeCase& row, std::ostream* out) { *out << row.name; }

class QuitWhileTheRuntimeWaitsTest : public RuntimeTrayTest,
                                     public ::testing::WithParamInterface<SilentRuntimeCase> {};

TEST_P(QuitWhileTheRuntimeWaitsTest, TheAgentEndsAtOnceAndStopsTheChild) {
  sandbox_.add_environment(std::string("NUVARI_MCP_RUNTIME_TEST_SCRIPT=") + GetParam().script);
  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  ASSERT_TRUE(eventually([&] { return !runtime_children(agent.process.pid()).empty(); })) << launcher_log();

  const auto quit = quit_through_panel(agent, kQuitLimit);
  EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count()
                               << " ms after tray_quit; stderr: " << agent.process.standard_error();
  RecordProperty("exit_ms", static_cast<int>(quit.took.count()));
  EXPECT_TRUE(eventually([] { return runtime_children(::getpid()).empty(); }, seconds(10))) << launcher_log();
  EXPECT_FALSE(launcher_log_has(listening_line()));
}

INSTANTIATE_TEST_SUITE_P(Runtime, QuitWhileTheRuntimeWaitsTest,
                         ::testing::Values(SilentRuntimeCase{"no_acknowledgement", "silent:*"},
                                           SilentRuntimeCase{"never_listening", "no-ready"}),
                         ::testing::PrintToStringParamName());

// The opens of one file, as the kernel reports them. Executing a program opens its file before the
// program runs a single instruction, so no start escapes it, however soon the child is stopped.
class FileOpens {
 public:
  explicit FileOpens(const fs::path& file) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(::inotify_add_watch(fd_.get(), file.c_str(), IN_OPEN), 0) << file;
  }
  // The opens so far.
  std::size_t count() {
    alignas(inotify_event) char buffer[4096];
    ssize_t n = 0;
    while ((n = ::read(fd_.get(), buffer, sizeof buffer)) > 0) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        count_ += (event->mask & IN_OPEN) != 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count_;
  }

 private:
  UniqueFd fd_;
  std::size_t count_ = 0;
};

// Updates queue behind a runtime that leaves them unanswered, and the user quits: the end cuts
// them short without restoring anything, the exit handler's stop has the last word, and no runtime
// starts after the quit.
TEST_F(RuntimeTrayTest, QuitWithUpdatesQueuedStartsNoRuntimeAndReportsNoFailedUpdate) {
  // Three more servers whose tools are searched, none with a tool to embed: each start-up warm-up
  // ends in a runtime update at once.
  execute_sql(sandbox_.database_path(),
              "INSERT INTO mcp_server(id,name,slug,server_type,dynamic_search_enabled,created_at,updated_at) VALUES"
              "(20,'s20','s20','OFFICIAL',1,'t','t'),(21,'s21','s21','OFFICIAL',1,'t','t'),"
              "(22,'s22','s22','OFFICIAL',1,'t','t');");
  // The runtime's executable of the installed copy is a script of its own, whose every start shows.
  const auto bin = install_agent_copy();
  fs::create_symlink(fs::path(NUVARI_RUNTIME_FOLDER) / "sidecar" / "index.mjs", bin / "sidecar" / "index.mjs");
  const auto node = fs::path(NUVARI_RUNTIME_FOLDER) / "nuvari-node";
  std::ofstream(bin / "nuvari-node") << "#!/bin/sh\nexec '" << node.string() << "' \"$@\"\n";
  fs::permissions(bin / "nuvari-node", fs::perms(0755));
  FileOpens runtime_opens(bin / "nuvari-node");
  // The child applies its first configuration and the first update, and answers none after them.
  sandbox_.add_environment("NUVARI_MCP_RUNTIME_TEST_SCRIPT=silent:3,silent:4,silent:5");

  TrayAgent agent(sandbox_, {"--hidden-startup"});
  ASSERT_TRUE(agent.client);
  const auto updates = [&] {
    std::vector<nlohmann::json> found;
    const auto events = agent.control().request({{"op", "events"}});
    for (const auto& event : events["value"]) {
      if (event["event"] == "mcp-runtime-update") found.push_back(event["payload"]);
    }
    return found;
  };
  ASSERT_TRUE(eventually([&] { return !updates().empty(); })) << launcher_log();
  // The next update now waits for its acknowledgement, the one after it for the runtime's lock.
  for (const auto& update : updates()) EXPECT_EQ(update, (nlohmann::json{{"status", "applied"}}));
  ASSERT_EQ(runtime_children(agent.process.pid()).size(), 1u);
  const auto opens_before_quit = runtime_opens.count();
  ASSERT_GT(opens_before_quit, 0u);

  const auto quit = quit_through_panel(agent, kQuitLimit);
  EXPECT_EQ(quit.exit_code, 0) << "still running " << quit.took.count()
                               << " ms after tray_quit; stderr: " << agent.process.standard_error();
  EXPECT_EQ(runtime_opens.count(), opens_before_quit) << "a runtime started after the quit";
  EXPECT_TRUE(eventually([] { return runtime_children(::getpid()).empty(); }, seconds(10))) << launcher_log();
  for (const auto& line : sandbox_.app_log()) {
    EXPECT_NE(line.value("message", ""), "MCP runtime update failed; previous runtime remains active") << line.dump();
  }
}

// A system at its thread limit (the preloaded library refuses the threads std::thread would
// start after the first `allowed`): the agent says what failed instead of aborting.
class ThreadLimitTest : public RuntimeTrayTest {
 protected:
  void limit_threads(int allowed) {
    // The tests' control socket starts threads of its own; without it the agent's are the only ones.
    sandbox_.extend_test_config({{"headlessControlSocket", nullptr}});
    sandbox_.add_environment(std::string("LD_PRELOAD=") + NUVARI_FAIL_STD_THREADS);
    sandbox_.add_environment("FAIL_STD_THREADS_AFTER=" + std::to_string(allowed));
  }
};

TEST_F(ThreadLimitTest, WithoutAThreadForLaterLaunchesTheStartEndsWithItsReason) {
  limit_threads(0);
  AgentProcess agent(sandbox_, {"--hidden-startup"});
  EXPECT_EQ(agent.wait(seconds(30)), 101) << agent.standard_error();
  EXPECT_NE(agent.standard_error().find("failed to build Nuvari: cannot start a thread: Resource temporarily unavailable\n"),
            std::string::npos)
      << agent.standard_error();
}

TEST_F(ThreadLimitTest, WithoutAThreadForTheRuntimesOutputTheAgentRunsOnWithoutTheRuntime) {
  limit_threads(1);  // the one for later launches
  AgentProcess agent(sandbox_, {"--hidden-startup"});
  const std::string warning =
      "[WARN] MCP HTTP sidecar is not running: cannot start a thread: Resource temporarily unavailable";
  ASSERT_TRUE(eventually([&] { return launcher_log_has(warning); })) << launcher_log() << agent.standard_error();
  EXPECT_TRUE(eventually([&] { return runtime_children(agent.pid()).empty(); })) << "the started child is stopped";
  EXPECT_TRUE(agent.running());
}

}  // namespace
}  // namespace nuvari::testing
