#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "host_process.h"
#include "platform/testing/file_text.h"

namespace nuvari::testing {
namespace {

using nlohmann::json;

const std::map<std::string, std::string> kSingleInstance{{"NUVARI_UI_BACKEND", "headless"},
                                                          {"NUVARI_SHELL_HOST_SINGLE_INSTANCE", "1"}};

class SingleInstanceTest : public ::testing::Test {
 protected:
  HostProcess first(std::vector<std::string> args = {}) { return HostProcess(sandbox_, {std::move(args), kSingleInstance}); }
  int second(std::vector<std::string> args, std::string* out, std::string* err) {
    return run_host_to_end(sandbox_, std::move(args), out, err, kSingleInstance, sandbox_.root() / "home");
  }
  Sandbox sandbox_;
};

TEST_F(SingleInstanceTest, ASecondLaunchHandsOverItsCommandLineAndEndsSilently) {
  auto host = first();
  struct Case {
    std::vector<std::string> args;
    bool raises_open_url;
  };
  const std::vector<Case> cases = {
      {{"nuvari-v2://connect?org=acme"}, true},
      {{"NUVARI-V2://connect?org=acme"}, true},
      {{"nuvari-v2://connect?org=acme", "--hidden-startup"}, false},
      {{"https://example.com/"}, false},
      {{}, false},
  };
  std::size_t opened = 0;
  for (const auto& c : cases) {
    std::string out;
    std::string err;
    EXPECT_EQ(second(c.args, &out, &err), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(err, "");
    json expected_args = json::array({NUVARI_SHELL_HOST});
    for (const auto& arg : c.args) expected_args.push_back(arg);
    auto launch = host.wait_for_report("second-launch", [&](const json& value) { return value["args"] == expected_args; });
    ASSERT_TRUE(launch) << expected_args;
    EXPECT_EQ((*launch)["cwd"], (sandbox_.root() / "home").string());
    if (c.raises_open_url) ++opened;
    std::size_t urls = 0;
    for (const auto& report : host.reports()) urls += report["name"] == "open-url";
    EXPECT_EQ(urls, opened) << c.args.size();
  }
}

TEST_F(SingleInstanceTest, TheFirstProcessKeepsItsOwnLaunchUrls) {
  auto host = first({"nuvari-v2://connect?org=acme"});
  EXPECT_EQ(host.invoke("test_launch_links")["value"], json::array({"nuvari-v2://connect?org=acme"}));
}

TEST_F(SingleInstanceTest, OversizedOrBrokenMessagesAreDroppedAndLaterLaunchesStillWork) {
  auto host = first();
  auto path = sandbox_.root() / "runtime" / "com.nuvari.desktop.v2" / "instance.sock";
  for (std::size_t size : {std::size_t(300 * 1024), std::size_t(10)}) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    std::string junk(size, 'x');
    [[maybe_unused]] auto sent = ::send(fd, junk.data(), junk.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    char answer[8];
    EXPECT_LE(::recv(fd, answer, sizeof answer, 0), 0);
    ::close(fd);
  }
  std::string out;
  std::string err;
  EXPECT_EQ(second({"--after"}, &out, &err), 0);
  auto launch = host.wait_for_report("second-launch");
  ASSERT_TRUE(launch);
  EXPECT_EQ((*launch)["args"][1], "--after");
  EXPECT_EQ(host.reports().size(), 1u);
}

TEST_F(SingleInstanceTest, AStaleSocketOfADeadHolderIsTakenOverAndTheFolderIsPrivate) {
  // A process that died holding the instance leaves its socket file; the next one takes over.
  {
    auto dead = first();
    EXPECT_TRUE(std::filesystem::exists(sandbox_.root() / "runtime" / "com.nuvari.desktop.v2" / "instance.sock"));
  }
  auto host = first();
  std::string out;
  std::string err;
  EXPECT_EQ(second({"--again"}, &out, &err), 0);
  EXPECT_TRUE(host.wait_for_report("second-launch"));
  auto mode = std::filesystem::status(sandbox_.root() / "runtime" / "com.nuvari.desktop.v2").permissions();
  EXPECT_EQ(mode & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

// A launch that comes while the holder's start is slow waits for its answer, gives up on that
// attempt and tries again; the holder later finds both attempts and takes the launch once.
TEST_F(SingleInstanceTest, ALaunchDuringASlowStartIsTakenOnce) {
  auto env = kSingleInstance;
  // Longer than a launch waits for the holder's answer.
  env["NUVARI_SHELL_HOST_LISTEN_DELAY_MS"] = "8500";
  HostProcess host(sandbox_, {{}, env});
  ASSERT_TRUE(within(30s, [&] {
    return std::filesystem::exists(sandbox_.root() / "runtime" / "com.nuvari.desktop.v2" / "instance.sock");
  }));
  std::string out;
  std::string err;
  EXPECT_EQ(second({"--once"}, &out, &err), 0) << err;
  // The holder answered the launch's last attempt, after every earlier one.
  const auto reports = host.reports();
  const auto launches = std::count_if(reports.begin(), reports.end(),
                                      [](const json& report) { return report["name"] == "second-launch"; });
  EXPECT_EQ(launches, 1) << reports.dump();
}

TEST_F(SingleInstanceTest, ARestartReleasesTheInstanceAndStartsTheExecutableAgain) {
  auto host = first({"--run-id", "before"});
  auto pid = host.pid();
  auto socket_before = host.control_socket_identity();
  EXPECT_EQ(host.invoke("plugin:process|restart")["value"], nullptr);
  // The restarted process is the same one (exec), with a new control socket and no reports yet.
  host.reconnect_after_restart(socket_before);
  EXPECT_EQ(host.reports(), json::array());
  EXPECT_EQ(host.pid(), pid);
  EXPECT_EQ(host.invoke("test_run_id")["value"], "before") << "the arguments are kept";
  // It holds the instance again: a later launch hands over to it.
  std::string out;
  std::string err;
  EXPECT_EQ(second({"--later"}, &out, &err), 0);
  EXPECT_TRUE(host.wait_for_report("second-launch"));
}

// A launch that comes while the holder quits is neither answered as taken nor lost: the holder
// says that it is ending, and the launch becomes the holder itself, with its link, once the other
// has let go.
TEST_F(SingleInstanceTest, ALaunchDuringTheQuitStartsWithItsLinkOnceTheHolderHasEnded) {
  const auto gate = sandbox_.root() / "exit-gate";
  ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0) << std::strerror(errno);
  auto host = first({"--exit-gate", gate.string()});
  EXPECT_EQ(host.request({{"op", "exit"}, {"code", 0}})["ok"], true);
  // The FIFO opens for writing once the holder's exit handling reads it: the holder is quitting and
  // stays so until the test closes it.
  int held = -1;
  ASSERT_TRUE(within(30s, [&] {
    held = ::open(gate.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    return held >= 0;
  })) << host.errors();

  const std::string link = "nuvari-v2://connect?org=acme";
  auto later = std::async(std::launch::async, [&] {
    return std::make_unique<HostProcess>(sandbox_,
                                         HostProcess::Options{{link}, kSingleInstance, "later"});
  });
  const bool told = within(30s, [&] {
    return read_whole_file(sandbox_.root() / "later.err").find("the running instance is ending") !=
           std::string::npos;
  });
  ::close(held);
  EXPECT_TRUE(told) << read_whole_file(sandbox_.root() / "later.err");
  EXPECT_EQ(host.wait_exit(), 0);
  ASSERT_EQ(later.wait_for(60s), std::future_status::ready);
  auto holder = later.get();
  EXPECT_EQ(holder->invoke("test_launch_links")["value"], json::array({link}));
  std::string out;
  std::string err;
  EXPECT_EQ(second({"--after"}, &out, &err), 0) << "the new holder takes later launches";
  EXPECT_TRUE(holder->wait_for_report("second-launch"));
}

}  // namespace
}  // namespace nuvari::testing
