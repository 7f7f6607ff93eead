/*
 * Runs the testbed script as a child process with pipes on its standard input and output, and
 * waits for one line of JSON, which becomes `info_`. The other methods answer from that
 * description or send HTTP requests to the control port it names. A failed start leaves `info_`
 * null and the reason in `error_`, so callers check ready() first; without it, lookups return null
 * and requests an empty reply.
 */
#include "fakes/testbed_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <httplib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/testing/child_signals.h"

extern char** environ;

namespace nuvari::testing {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The first line the child writes to `fd`, or none when it closes or the deadline passes first.
std::optional<std::string> read_line(int fd, SteadyClock::time_point deadline) {
  // Collects across reads, as a pipe may deliver the line in pieces: `{"a"` and then `:1}` with a
  // newline give `{"a":1}`.
  std::string text;
  char buffer[4096];
  while (true) {
    // Worked out anew each round, so interruptions and partial reads do not extend the deadline.
    // Less than a millisecond left rounds down to 0 and counts as passed.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now())
            .count();
    if (left <= 0) return std::nullopt;
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return std::nullopt;
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(got));
    if (auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
  }
}

}  // namespace

TestbedProcess::TestbedProcess(std::filesystem::path config_file, std::vector<std::string> options,
                               std::chrono::milliseconds timeout)
    : config_file_(std::move(config_file)) {
  int output[2];
  int input[2];
  // O_CLOEXEC keeps the original descriptors out of the child, while the dup2 copies at 0 and 1
  // survive the exec. Otherwise the child would hold the write end of its own input pipe and never
  // see it close.
  if (::pipe2(output, O_CLOEXEC) != 0 || ::pipe2(input, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  std::vector<std::string> arguments = {NUVARI_TESTBED_NODE, NUVARI_TESTBED_SCRIPT, "--config",
                                        config_file_.string(), "--watch-stdin"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  std::vector<char*> argv;
  // The pointers are taken after the last insertion, since growing the vector could move the
  // strings.
  for (auto& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output[1], 1);
  const int spawned = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(input[0]);
  ::close(output[1]);
  stdin_fd_ = input[1];
  if (spawned != 0) {
    // Keeps the destructor from signalling or waiting for a child that was never started.
    pid_ = -1;
    ::close(output[0]);
    error_ = std::string("cannot start node: ") + std::strerror(spawned);
    return;
  }
  auto line = read_line(output[0], SteadyClock::now() + timeout);
  ::close(output[0]);
  // The child may still be running here; `pid_` stays set, so the destructor ends it.
  if (!line) {
    error_ = "the testbed printed no description line (see its standard error above)";
    return;
  }
  auto info = nlohmann::json::parse(*line, nullptr, false);
  if (info.is_discarded() || !info.is_object()) {
    error_ = "the testbed's description is no JSON object: " + *line;
    return;
  }
  info_ = std::move(info);
}

TestbedProcess::~TestbedProcess() {
  if (pid_ > 0) {
    signal_child(pid_, SIGTERM);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
}

nlohmann::json TestbedProcess::organization(const std::string& slug) const {
  if (!ready()) return nullptr;
  for (const auto& organization : info_.value("organizations", nlohmann::json::array())) {
    if (organization.value("slug", "") == slug) return organization;
  }
  return nullptr;
}

TestbedProcess::ControlReply TestbedProcess::control(const std::string& method,
                                                     const std::string& path,
                                                     const nlohmann::json& body) const {
  if (!ready()) return {};
  httplib::Client client("127.0.0.1", info_["ports"]["control"].get<int>());
  client.set_read_timeout(std::chrono::seconds(60));
  httplib::Request request;
  request.method = method;
  request.path = path;
  if (!body.is_null()) {
    request.body = body.dump();
    request.set_header("Content-Type", "application/json");
  }
  auto result = client.send(request);
  if (!result) return {};
  auto parsed = nlohmann::json::parse(result->body, nullptr, false);
  // A reply that is not JSON keeps its status but gets a null body.
  return {result->status, parsed.is_discarded() ? nlohmann::json() : std::move(parsed)};
}

void TestbedTest::SetUp() {
  testbed_ = std::make_unique<TestbedProcess>(folder_.path() / "test-config.json");
  ASSERT_TRUE(testbed_->ready()) << testbed_->error();
}

std::int64_t TestbedProcess::last_request() const {
  std::int64_t last = 0;
  // A null body, as after a failed request, has no entries, so the result is then 0.
  for (const auto& entry : control("GET", "/requests").body)
    last = std::max(last, entry["seq"].get<std::int64_t>());
  return last;
}

std::size_t TestbedProcess::requests_bearing(const std::string& text, std::int64_t since) const {
  std::size_t bearing = 0;
  for (const auto& entry : control("GET", "/requests").body) {
    // With `since` 5, entries 5, 6 and 7 leave 6 and 7 to search. Each counts once, however often
    // its JSON text contains `text`.
    if (entry["seq"].get<std::int64_t>() > since && entry.dump().find(text) != std::string::npos)
      ++bearing;
  }
  return bearing;
}

}  // namespace nuvari::testing
