#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent_session.h"
#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/processes.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/folder_snapshot.h"
#include "platform/testing/other_account.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;
using std::chrono::seconds;

constexpr auto kStartTimeout = seconds(30);

void store_setting(const AgentSandbox& sandbox, std::string_view key, std::string_view value) {
  auto database = open_database(sandbox.database_path());
  ASSERT_TRUE(database) << database.error();
  ASSERT_TRUE(set_setting(**database, key, value));
}

std::optional<std::string> stored_setting(const AgentSandbox& sandbox, std::string_view key) {
  auto database = open_database(sandbox.database_path());
  if (!database) return std::nullopt;
  auto value = get_setting(**database, key);
  return value ? *value : std::nullopt;
}

// A command's answer without the id it was sent with.
json without_id(json answer) {
  answer.erase("id");
  return answer;
}

TEST(Startup, FirstStartCreatesTheDatabaseAndOpensThePanelOnce) {
  AgentSandbox sandbox;
  {
    TrayAgent agent(sandbox, {});
    ASSERT_TRUE(agent.client);
    EXPECT_TRUE(std::filesystem::exists(sandbox.database_path()));
    EXPECT_EQ(agent.control().window_state()["visible"], true);
    auto trays = agent.control().request({{"op", "shellState"}})["value"]["trays"];
    ASSERT_EQ(trays.size(), 1u);
    EXPECT_EQ(trays[0]["id"], "main");
    EXPECT_EQ(trays[0]["tooltip"], "Nuvari");
  }
  EXPECT_EQ(stored_setting(sandbox, "trayPanelIntroduced"), "true");
  EXPECT_EQ(stored_setting(sandbox, "context7Seeded").has_value(), true);
  auto log = std::filesystem::path(sandbox.agent_folder() / "logs" / "app.log");
  ASSERT_TRUE(std::filesystem::exists(log));
  // The start is recorded as one JSON line with sorted keys, the version in its context.
  std::ifstream lines(log);
  std::optional<json> started;
  for (std::string line; std::getline(lines, line);) {
    auto entry = json::parse(line, nullptr, false);
    ASSERT_FALSE(entry.is_discarded()) << line;
    if (entry.value("message", "") == "Nuvari started") started = entry;
  }
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["level"], "info");
  EXPECT_EQ((*started)["context"], json({{"version", "0.4.21"}}));
  EXPECT_EQ((*started)["pid"].is_number_integer(), true);
  std::vector<std::string> keys;
  for (const auto& item : started->items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"context", "level", "message", "pid", "timestamp"}));
  {
    TrayAgent agent(sandbox, {});
    ASSERT_TRUE(agent.client);
    EXPECT_EQ(agent.control().window_state()["visible"], false);
  }
}

TEST(Startup, HiddenStartupNeverIntroducesThePanel) {
  AgentSandbox sandbox;
  {
    TrayAgent agent(sandbox, {"--hidden-startup"});
    ASSERT_TRUE(agent.client);
    EXPECT_EQ(agent.control().window_state()["visible"], false);
  }
  EXPECT_FALSE(stored_setting(sandbox, "trayPanelIntroduced"));
  {
    TrayAgent agent(sandbox, {});
    ASSERT_TRUE(agent.client);
    EXPECT_EQ(agent.control().window_state()["visible"], true);
  }
}

// A test process that dies without its destructors (ctest's time-out kills it, a Ctrl+C at its
// terminal ends it) leaves no agent running: the agent, in a group of its own, is out of reach of
// the terminal's Ctrl+C and would be left to init, still running, with the test's sandbox.
TEST(Startup, AnAgentEndsWithTheTestProcessThatStartedIt) {
  for (const int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(::strsignal(signal));
    AgentSandbox sandbox;
    int pid_pipe[2];
    ASSERT_EQ(::pipe2(pid_pipe, O_CLOEXEC), 0);
    const pid_t test_process = fork_child_ending_with_the_test();
    if (test_process == 0) {
      ::signal(SIGINT, SIG_DFL);
      AgentProcess agent(sandbox, {"--hidden-startup"});
      const pid_t started = agent.pid();
      [[maybe_unused]] const auto written = ::write(pid_pipe[1], &started, sizeof started);
      for (;;) ::pause();
    }
    ::close(pid_pipe[1]);
    pid_t agent = 0;
    const bool told = ::read(pid_pipe[0], &agent, sizeof agent) == sizeof agent;
    ::close(pid_pipe[0]);
    const int agent_fd = told ? static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)) : -1;
    // Up, with its control socket, before the test process goes.
    const bool up = agent_fd >= 0 && eventually([&] { return std::filesystem::exists(sandbox.control_socket()); });
    signal_child(test_process, signal);
    int status = 0;
    ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
    ASSERT_TRUE(up) << "the agent did not start";
    pollfd ended{agent_fd, POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 20'000), 1) << "the agent outlived the test process that started it";
    if (ended.revents == 0) ::syscall(SYS_pidfd_send_signal, agent_fd, SIGKILL, nullptr, 0);
    ::close(agent_fd);
  }
}

TEST(Startup, AnyStoredIntroductionKeepsThePanelClosed) {
  AgentSandbox sandbox;
  store_setting(sandbox, "trayPanelIntroduced", "no");
  TrayAgent agent(sandbox, {});
  ASSERT_TRUE(agent.client);
  EXPECT_EQ(agent.control().window_state()["visible"], false);
}

TEST(Startup, ANewerDatabaseIsFatal) {
  AgentSandbox sandbox;
  std::filesystem::create_directories(sandbox.agent_folder());
  {
    auto connection =
        sqlite::Connection::open(sandbox.database_path(), sqlite::OpenMode::kReadWriteCreate);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->set_user_version(12));
  }
  AgentProcess process(sandbox, {});
  EXPECT_EQ(process.wait(kStartTimeout), 101);
  EXPECT_EQ(process.standard_error().rfind("failed to open Desktop v2 database: ", 0), 0u)
      << process.standard_error();
  EXPECT_NE(process.standard_error().find("12"), std::string::npos) << process.standard_error();
  EXPECT_FALSE(std::filesystem::exists(sandbox.agent_folder() / "logs" / "app.log"));
}

TEST(Startup, ALogsFolderThatIsAFileIsFatal) {
  AgentSandbox sandbox;
  std::filesystem::create_directories(sandbox.agent_folder());
  { std::ofstream(sandbox.agent_folder() / "logs") << "not a folder"; }
  AgentProcess process(sandbox, {});
  EXPECT_EQ(process.wait(kStartTimeout), 101);
  EXPECT_EQ(process.standard_error().rfind("failed to initialize logs: ", 0), 0u)
      << process.standard_error();
  EXPECT_TRUE(std::filesystem::is_regular_file(sandbox.agent_folder() / "logs"));
}

// Where XDG_DATA_HOME, XDG_CONFIG_HOME or HOME lies in a shared place, another account can make the
// agent's folder there first: the agent does not start, and writes nothing into it.
TEST(Startup, AnAgentFolderOfAnotherAccountIsFatal) {
  if (!can_act_as_other_account())
    GTEST_SKIP() << "needs root: gives the agent's folder to another account";
  AgentSandbox sandbox;
  const std::filesystem::path folders[] = {
      sandbox.agent_folder(), sandbox.config_home() / "com.nuvari.desktop.v2",
      sandbox.root() / "home" / ".cache" / "com.nuvari.desktop.v2"};
  for (const auto& folder : folders) {
    std::filesystem::create_directories(folder);
    std::filesystem::permissions(folder, std::filesystem::perms(0777));
    ASSERT_EQ(::chown(folder.c_str(), kOtherAccount, kOtherAccount), 0);
    AgentProcess process(sandbox, {});
    EXPECT_EQ(process.wait(kStartTimeout), 101) << folder;
    EXPECT_NE(process.standard_error().find("failed to build Nuvari: " + folder.string() +
                                            " is not a folder of this user"),
              std::string::npos)
        << process.standard_error();
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << folder;
    std::filesystem::remove(folder);
    // Refused before anything was written anywhere.
    EXPECT_FALSE(std::filesystem::exists(sandbox.agent_folder())) << folder;
  }
}

// A machine at its thread limit: without its first task thread no task would ever run, so the start
// ends at once with its message, in either mode, instead of aborting.
TEST(Startup, NoFirstTaskThreadIsAFatalStartFailure) {
  for (const char* profile : {"organization", "personal"}) {
    SCOPED_TRACE(profile);
    AgentSandbox sandbox;
    store_setting(sandbox, "activeProfile", profile);
    sandbox.extend_test_config({{"taskPoolThreadsAllowed", 0}});
    AgentProcess process(sandbox, {});
    EXPECT_EQ(process.wait(kStartTimeout), 101);
    EXPECT_EQ(process.standard_error(),
              "failed to build Nuvari: Failed building the Runtime: "
              "cannot start a thread: Resource temporarily unavailable\n");
  }
}

TEST(Startup, PersonalModeIsTheStubPanel) {
  AgentSandbox sandbox;
  store_setting(sandbox, "activeProfile", "personal");
  const auto database_before = std::filesystem::last_write_time(sandbox.database_path());
  TrayAgent agent(sandbox, {});
  ASSERT_TRUE(agent.client);
  auto window = agent.control().window_state();
  EXPECT_EQ(window["visible"], true);
  EXPECT_EQ(window["focused"], true);
  // Centred in the headless work area of 1920 × 1040.
  EXPECT_EQ(window["position"], (json{{"x", 780}, {"y", 280}}));
  EXPECT_EQ(agent.control().request({{"op", "shellState"}})["value"]["trays"], json::array());
  EXPECT_FALSE(std::filesystem::exists(sandbox.agent_folder() / "logs"));
  EXPECT_EQ(std::filesystem::last_write_time(sandbox.database_path()), database_before);

  EXPECT_EQ(without_id(agent.control().invoke("tray_get_launch_mode")),
            ok_answer({{"mode", "personalUnsupported"},
                       {"downloadUrl", "https://nuvari.example/download"}}));
  EXPECT_EQ(without_id(agent.control().invoke("get_metadata")),
            error_answer("Command get_metadata not found"));
  EXPECT_EQ(without_id(agent.control().invoke("tray_set_panel_height", {{"height", 300}})),
            ok_answer(nullptr));
  EXPECT_EQ(without_id(agent.control().invoke("open_external",
                                              {{"url", "https://nuvari.example/download"}})),
            ok_answer(nullptr));
  EXPECT_EQ(sandbox.opened_urls(), std::vector<std::string>{"https://nuvari.example/download"});
}

TEST(Startup, ASecondLaunchHandsOverAndShowsThePanel) {
  AgentSandbox sandbox;
  store_setting(sandbox, "trayPanelIntroduced", "true");
  TrayAgent agent(sandbox, {});
  ASSERT_TRUE(agent.client);
  EXPECT_EQ(agent.control().window_state()["visible"], false);
  for (const auto& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--autostart-smoke"}}) {
    AgentProcess second(sandbox, args);
    EXPECT_EQ(second.wait(kStartTimeout), 0);
    EXPECT_EQ(second.standard_output(), "");
    EXPECT_EQ(second.standard_error(), "");
    EXPECT_EQ(agent.control().window_state()["visible"], true);
    agent.control().invoke("tray_hide_panel");
  }
}

// The files below `root` that an agent's start may change, by path. SQLite's shared-memory index
// (the "-shm" file) is left out: every reader of the database marks its read there, and a start
// reads the stored profile before anything else.
std::map<std::string, std::string> written_by_a_start(const std::filesystem::path& root) {
  auto files = folder_snapshot(root);
  std::erase_if(files, [](const auto& file) { return file.first.ends_with("-shm"); });
  return files;
}

// An agent started where it cannot reach the running one (another XDG_RUNTIME_DIR: su, cron, an
// ssh session without logind) finds the single instance free, but not the database: it ends with
// 101, naming the folder and the running agent, and writes nothing beside it.
// The names of the database's files (the database, its journal, its lock) opened since `watch`, an
// inotify instance watching the database's folder for IN_OPEN, was last read.
std::vector<std::string> database_files_opened(int watch) {
  std::vector<std::string> names;
  alignas(inotify_event) char events[64 * 1024];
  for (;;) {
    const auto length = ::read(watch, events, sizeof events);
    if (length <= 0) return names;
    for (ssize_t at = 0; at < length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(events + at);
      const std::string name = event->len > 0 ? event->name : "";
      if (name.starts_with("desktop-v2.sqlite3")) names.push_back(name);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
}

// Whether every thread of `pid` has stopped: SIGSTOP stops a thread that is inside a system call
// (a write to app.log, the database's sync) only once that call has returned, which may still write.
bool every_thread_stopped(pid_t pid) {
  std::error_code error;
  std::size_t threads = 0;
  for (std::filesystem::directory_iterator task("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && task != end; task.increment(error)) {
    const auto stat = read_process_file(pid, "task/" + task->path().filename().string() + "/stat");
    const auto after_name = stat ? stat->rfind(") ") : std::string::npos;
    if (after_name == std::string::npos || stat->size() < after_name + 3) continue;  // ended meanwhile
    if ((*stat)[after_name + 2] != 'T') return false;
    ++threads;
  }
  return !error && threads > 0;
}

TEST(Startup, AnAgentOfAnotherSessionOnTheSameDatabaseIsRefused) {
  AgentSandbox sandbox;
  TrayAgent first(sandbox, {"--hidden-startup"});
  ASSERT_TRUE(first.client);
  sandbox.runtime_folder = "run-of-another-session";
  std::filesystem::create_directories(sandbox.runtime_dir());
  std::filesystem::permissions(sandbox.runtime_dir(), std::filesystem::perms::owner_all);

  // The running agent is held still, so that whatever changes in the shared folders is the second
  // launch's doing.
  ASSERT_TRUE(signal_child(first.process.pid(), SIGSTOP));
  ASSERT_TRUE(eventually([&] { return every_thread_stopped(first.process.pid()); }, seconds(60)))
      << "the running agent did not stop";
  const auto data_before = written_by_a_start(sandbox.data());
  const auto config_before = written_by_a_start(sandbox.config_home());
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, sandbox.agent_folder().c_str(), IN_OPEN), 0);
  AgentProcess second(sandbox, {});
  const auto code = second.wait(kStartTimeout);
  const auto opened = database_files_opened(watch);
  ::close(watch);
  const auto data_after = written_by_a_start(sandbox.data());
  const auto config_after = written_by_a_start(sandbox.config_home());
  ASSERT_TRUE(signal_child(first.process.pid(), SIGCONT));

  EXPECT_EQ(code, 101);
  EXPECT_EQ(second.standard_error(),
            "failed to open Desktop v2 database: the database in " +
                sandbox.agent_folder().string() + " is used by another agent (pid " +
                std::to_string(first.process.pid()) +
                ") that this launch cannot reach: it runs with another XDG_RUNTIME_DIR (another "
                "session)\n");
  EXPECT_EQ(second.standard_output(), "");
  EXPECT_TRUE(data_after == data_before) << "the refused launch wrote into the data folder";
  EXPECT_TRUE(config_after == config_before) << "the refused launch wrote into the config folder";
  // Not even to read: the lock beside the database is all it opened there.
  EXPECT_EQ(opened, std::vector<std::string>{"desktop-v2.sqlite3.agent-lock"});
  // The running agent goes on.
  EXPECT_EQ(without_id(first.control().invoke("tray_get_launch_mode")),
            ok_answer({{"mode", "tray"}}));
}

TEST(Startup, AutostartSmokeReportsAndRestores) {
  for (bool enabled_before : {false, true}) {
    AgentSandbox sandbox;
    std::string entry_before;
    if (enabled_before) {
      std::filesystem::create_directories(sandbox.autostart_entry().parent_path());
      entry_before =
          "[Desktop Entry]\nType=Application\nName=Nuvari\nExec=/opt/nuvari --hidden-startup\n";
      std::ofstream(sandbox.autostart_entry()) << entry_before;
    }
    AgentProcess process(sandbox, {"--autostart-smoke"});
    ASSERT_EQ(process.wait(kStartTimeout), 0) << process.standard_error();
    EXPECT_EQ(process.standard_output(),
              enabled_before ? "{\"initialEnabled\":true,\"restored\":true,\"restoredEnabled\":"
                               "true,\"toggledEnabled\":false}\n"
                             : "{\"initialEnabled\":false,\"restored\":true,\"restoredEnabled\":"
                               "false,\"toggledEnabled\":true}\n");
    EXPECT_EQ(std::filesystem::exists(sandbox.autostart_entry()), enabled_before);
    // No background work: the start line is not written.
    std::ifstream log(sandbox.agent_folder() / "logs" / "app.log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find("Nuvari started"), std::string::npos);
  }
}

}  // namespace
}  // namespace nuvari::testing
