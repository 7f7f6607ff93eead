#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "platform/database_lock.h"
#include "platform/processes.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/file_text.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

using std::chrono::milliseconds;

// Any other open of the lock file is another holder to the kernel, as another agent's is.
TEST(DatabaseLockTest, TheHolderIsNamedAndTheRefusedClaimWritesNothing) {
  testing::TempFolder sandbox;
  const auto database = sandbox.path() / "agent" / "desktop-v2.sqlite3";
  const auto lock_file = sandbox.path() / "agent" / "desktop-v2.sqlite3.agent-lock";

  auto first = claim_database_lock(database, milliseconds(0));
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<DatabaseLock>>(*first));
  EXPECT_EQ(std::filesystem::status(database.parent_path()).permissions(),
            std::filesystem::perms::owner_all);
  const auto written = testing::read_whole_file(lock_file);
  EXPECT_EQ(written, std::to_string(::getpid()) + "\n");

  auto second = claim_database_lock(database, milliseconds(0));
  ASSERT_TRUE(second) << second.error();
  const auto* in_use = std::get_if<DatabaseInUse>(&*second);
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->folder, database.parent_path());
  EXPECT_EQ(in_use->holder, ::getpid());
  EXPECT_EQ(testing::read_whole_file(lock_file), written);
  EXPECT_FALSE(std::filesystem::exists(database)) << "the lock opens no database";
}

// An agent that has let go of the single instance at its end lets go of the database's lock when
// its process ends: the next one waits for that.
TEST(DatabaseLockTest, AHolderThatLetsGoWithinThePatienceHandsTheLockOn) {
  testing::TempFolder sandbox;
  const auto database = sandbox.path() / "desktop-v2.sqlite3";
  auto first = claim_database_lock(database, milliseconds(0));
  ASSERT_TRUE(first) << first.error();
  // The next claim's opening of the lock file comes right before its first try.
  const int watch = ::inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(::inotify_add_watch(watch, (sandbox.path() / "desktop-v2.sqlite3.agent-lock").c_str(),
                                IN_OPEN),
            0);
  auto waiting = std::async(
      std::launch::async, [&] { return claim_database_lock(database, std::chrono::seconds(20)); });
  char event[sizeof(inotify_event) + 256];
  EXPECT_GT(::read(watch, event, sizeof event), 0);
  ::close(watch);
  first->emplace<std::unique_ptr<DatabaseLock>>();
  auto second = waiting.get();
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(std::holds_alternative<std::unique_ptr<DatabaseLock>>(*second));
}

TEST(DatabaseLockTest, ALinkInPlaceOfTheLockFileIsRefused) {
  testing::TempFolder sandbox;
  const auto database = sandbox.path() / "desktop-v2.sqlite3";
  std::filesystem::create_symlink(sandbox.path() / "elsewhere",
                                  sandbox.path() / "desktop-v2.sqlite3.agent-lock");
  auto claim = claim_database_lock(database, milliseconds(0));
  ASSERT_FALSE(claim);
  EXPECT_NE(claim.error().find("cannot open " +
                               (sandbox.path() / "desktop-v2.sqlite3.agent-lock").string()),
            std::string::npos)
      << claim.error();
  EXPECT_FALSE(std::filesystem::exists(sandbox.path() / "elsewhere"));
}

// A holder of another process: it takes the lock, writes its process id and then runs `sleep` with
// `environment`, holding the lock as long as that runs.
class OtherHolder {
 public:
  OtherHolder(const std::filesystem::path& lock_file, std::vector<std::string> environment) {
    environ_ = nul_ended(environment);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    char sleep_name[] = "sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_name, seconds, nullptr};
    command_line_ = nul_ended(std::vector<std::string>{sleep_name, seconds});
    pid_ = testing::fork_child_ending_with_the_test();
    if (pid_ == 0) {
      const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT, 0600);
      char text[32];
      const int length = std::snprintf(text, sizeof text, "%d\n", static_cast<int>(::getpid()));
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(fd, text, std::size_t(length)) != length) ::_exit(1);
      ::execve("/bin/sleep", argv, envp.data());
      ::_exit(1);
    }
  }
  ~OtherHolder() {
    testing::signal_child(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  pid_t pid() const { return pid_; }
  // Once it runs `sleep`, with its own command line and environment. The kernel names the process
  // `sleep` before it sets out the new program's, which read as empty in that gap.
  bool running() const {
    return read_process_file(pid_, "comm") == "sleep\n" &&
           read_process_file(pid_, "cmdline") == command_line_ &&
           read_process_file(pid_, "environ") == environ_;
  }
  // How it reads now, for a failure's message: its environment is this test's before the exec, and
  // so is not shown.
  std::string described() const {
    const auto shown = [](const std::optional<std::string>& read, const std::string& given) {
      if (!read) return std::string("unreadable");
      return *read == given ? std::string("as given") : std::to_string(read->size()) + " bytes, not as given";
    };
    auto name = read_process_file(pid_, "comm").value_or("unreadable");
    if (name.ends_with('\n')) name.pop_back();
    return "the holder is named " + name + ", its command line " +
           shown(read_process_file(pid_, "cmdline"), command_line_) + ", its environment " +
           shown(read_process_file(pid_, "environ"), environ_);
  }

 private:
  // Entries as /proc/PID/cmdline and /proc/PID/environ show them: each ended by a NUL.
  static std::string nul_ended(const std::vector<std::string>& entries) {
    std::string text;
    for (const auto& entry : entries) text += entry + '\0';
    return text;
  }

  pid_t pid_ = -1;
  std::string command_line_;
  std::string environ_;
};

// The holder takes no launch of this session: the refusal says whether it runs in another session
// or in this one, still ending, by the XDG_RUNTIME_DIR it runs with, when that can be read. An
// empty environment tells nothing: it is also what a process amid its exec shows.
TEST(DatabaseLockTest, TheRefusalSaysWhetherTheHolderRunsInThisSession) {
  const char* ours = std::getenv("XDG_RUNTIME_DIR");
  const std::string this_session = ours == nullptr ? std::string() : "XDG_RUNTIME_DIR=" + std::string(ours);
  const struct {
    const char* name;
    std::vector<std::string> environment;
    std::optional<bool> in_this_session;
  } cases[] = {
      {"another_runtime_folder", {"PATH=/usr/bin:/bin", "XDG_RUNTIME_DIR=/run/user/elsewhere"}, false},
      {"the_same_runtime_folder",
       this_session.empty() ? std::vector<std::string>{"PATH=/usr/bin:/bin"}
                            : std::vector<std::string>{"PATH=/usr/bin:/bin", this_session},
       true},
      {"a_runtime_folder_where_this_has_none_or_none_where_this_has_one",
       this_session.empty() ? std::vector<std::string>{"XDG_RUNTIME_DIR=/run/user/elsewhere"}
                            : std::vector<std::string>{"PATH=/usr/bin:/bin"},
       false},
      {"no_environment_at_all", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempFolder sandbox;
    const auto database = sandbox.path() / "desktop-v2.sqlite3";
    OtherHolder holder(sandbox.path() / "desktop-v2.sqlite3.agent-lock", c.environment);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!holder.running() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(milliseconds(10));
    ASSERT_TRUE(holder.running()) << holder.described();
    auto claim = claim_database_lock(database, milliseconds(0));
    ASSERT_TRUE(claim) << claim.error();
    const auto* in_use = std::get_if<DatabaseInUse>(&*claim);
    ASSERT_NE(in_use, nullptr);
    EXPECT_EQ(in_use->holder, holder.pid());
    EXPECT_EQ(in_use->holder_in_this_session, c.in_this_session);
  }
}

// A process id that names no running process tells nothing of the holder's session.
TEST(DatabaseLockTest, AHolderWhoseProcessIsGoneIsOfNoKnownSession) {
  testing::TempFolder sandbox;
  const auto database = sandbox.path() / "desktop-v2.sqlite3";
  auto first = claim_database_lock(database, milliseconds(0));
  ASSERT_TRUE(first) << first.error();
  const pid_t gone = testing::fork_child();
  if (gone == 0) ::_exit(0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  std::ofstream(sandbox.path() / "desktop-v2.sqlite3.agent-lock", std::ios::trunc) << gone << "\n";
  auto second = claim_database_lock(database, milliseconds(0));
  ASSERT_TRUE(second) << second.error();
  const auto* in_use = std::get_if<DatabaseInUse>(&*second);
  ASSERT_NE(in_use, nullptr);
  EXPECT_EQ(in_use->holder, gone);
  EXPECT_EQ(in_use->holder_in_this_session, std::nullopt);
}

}  // namespace
}  // namespace nuvari
