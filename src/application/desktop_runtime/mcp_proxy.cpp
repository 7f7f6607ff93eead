#include "application/desktop_runtime/mcp_proxy.h"

#include <unistd.h>

#include <thread>

#include "application/desktop_runtime/runtime_control.h"
#include "application/desktop_runtime/runtime_launch.h"
#include "application/desktop_runtime/runtime_stream.h"
#include "infrastructure/logging/log.h"
#include "support/start_thread.h"

namespace nuvari {
namespace {

constexpr std::string_view kStartFailed = "同梱Nodeプロキシを起動できませんでした: ";
constexpr std::string_view kNoControlChannel = "同梱Nodeプロキシのcontrol channelを取得できませんでした";
constexpr std::string_view kNoStdout = "同梱Nodeプロキシのstdoutを取得できませんでした";
constexpr std::string_view kNoStderr = "同梱Nodeプロキシのstderrを取得できませんでした";
constexpr std::string_view kWaitFailed = "同梱Nodeプロキシの終了を待機できませんでした: ";
constexpr std::string_view kAuditWarning = "[WARN] MCP監査イベントを保存できませんでした: ";

// Copies `from` to `to` until either side ends or fails.
void relay(int from, int to) {
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(from, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) return;
    if (!write_all(to, std::string_view(buffer, static_cast<std::size_t>(count)))) return;
  }
}

// Reads the child's error stream to its end, whatever happens to our own error stream, so that the
// child never blocks on a full pipe.
void read_proxy_runtime_stderr(UniqueFd pipe, std::unique_ptr<DesktopDatabase> database,
                               std::filesystem::path log_directory) {
  AuditRecorder audit(open_agent_database, std::move(database));
  LineReader reader(pipe.get());
  std::string line;
  while (reader.next(line)) {
    if (line.substr(0, kRuntimeAuditMarker.size()) == kRuntimeAuditMarker) {
      auto recorded = audit.record(std::string_view(line).substr(kRuntimeAuditMarker.size()));
      if (!recorded) append_launcher_log(log_directory, std::string(kAuditWarning) + recorded.error());
      continue;
    }
    (void)write_all(STDERR_FILENO, line + "\n");
    append_launcher_log(log_directory, line);
  }
}

// The child's reader threads, joined before the run reports its end.
struct Readers {
  std::thread stderr_reader;
  std::thread stdout_relay;
  void join() {
    if (stderr_reader.joinable()) stderr_reader.join();
    if (stdout_relay.joinable()) stdout_relay.join();
  }
};

}  // namespace

Result<int> run_mcp_proxy(const std::optional<std::string>& server_slug) {
  auto database = open_agent_database();
  if (!database) return fail(database.error());
  const auto log_directory = log_directory_or_working_folder();
  append_launcher_log(log_directory,
                      "[INFO] Desktop v2 MCP proxy starting pid=" + std::to_string(::getpid()));
  auto runtime = build_runtime_config_from(**database, server_slug, log_directory);
  if (!runtime) return fail(runtime.error());
  auto paths = resolve_runtime_paths();
  if (!paths) return fail(paths.error());
  auto child = launch_runtime(*paths, {"NUVARI_MCP_RUNTIME_CONTROL_STDIN=1"}, true, kStartFailed);
  if (!child) return fail(child.error());

  UniqueFd input = (*child)->take_stdin();
  if (!input) return fail(std::string(kNoControlChannel));
  UniqueFd output = (*child)->take_stdout();
  if (!output) return fail(std::string(kNoStdout));
  UniqueFd errors = (*child)->take_stderr();
  if (!errors) return fail(std::string(kNoStderr));

  // The readers start before the configuration goes down: a child that writes much before it
  // reads its input must find its output drained, or both processes would wait on each other.
  Readers readers;
  auto give_up = [&](std::string error) -> Result<int> {
    (*child)->stop();
    readers.join();
    return fail(std::move(error));
  };
  auto stderr_reader = start_thread(read_proxy_runtime_stderr, std::move(errors),
                                    std::move(*database), log_directory);
  if (!stderr_reader) return give_up(stderr_reader.error());
  readers.stderr_reader = std::move(*stderr_reader);
  auto stdout_relay = start_thread([pipe = std::move(output)] { relay(pipe.get(), STDOUT_FILENO); });
  if (!stdout_relay) return give_up(stdout_relay.error());
  readers.stdout_relay = std::move(*stdout_relay);

  if (auto sent = send_runtime_control_message(input.get(), *runtime, 0, std::nullopt); !sent) {
    return give_up(sent.error());
  }
  // The client's input may stay open after the child has ended; the process exit ends this thread.
  auto input_relay = start_thread([pipe = std::move(input)] { relay(STDIN_FILENO, pipe.get()); });
  if (!input_relay) return give_up(input_relay.error());
  input_relay->detach();

  auto code = (*child)->wait();
  if (!code) {
    (*child)->stop();
    readers.join();
    return fail(std::string(kWaitFailed) + code.error());
  }
  readers.join();
  append_launcher_log(log_directory,
                      "[INFO] Desktop v2 MCP proxy exited code=" + std::to_string(*code));
  return *code;
}

}  // namespace nuvari
