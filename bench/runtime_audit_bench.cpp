// The MCP runtime's audit path and stdio proxy: audit events stored per second by the HTTP
// sidecar's error-stream reader with 0 and 100,000 rows already stored (beside the same events
// stored with a fresh full database opening each, as before), and one tool call's round trip
// through `--mcp-proxy` beside the same call to the runtime program directly.
//
// Compare the cases within one run, their repetitions interleaved so that the machine's load hits
// each alike, and read the medians:
//   nuvari_runtime_bench --benchmark_repetitions=9 --benchmark_enable_random_interleaving=true
//                        --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <optional>
#include <thread>

#include "application/desktop_runtime/runtime_launch.h"
#include "application/desktop_runtime/runtime_stream.h"
#include "fakes/mcp_runtime_fixture.h"
#include "platform/testing/temp_folder.h"
#include "support/base64.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
constexpr int kEventsPerBatch = 2000;

struct AuditDatabase {
  explicit AuditDatabase(std::int64_t rows) {
    testing::create_fixture_database(path());
    testing::execute_sql(
        path(),
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<" +
            std::to_string(rows) +
            ") INSERT INTO audit_log(server_id,tool_name,"
            "duration_ms,created_at) SELECT 10,'echo',1,'2026-01-01T00:00:00+00:00' FROM n");
    ::setenv("NUVARI_DESKTOP_NEXT_DB", path().c_str(), 1);
  }
  fs::path path() const { return folder.path() / "desktop-v2.sqlite3"; }
  testing::TempFolder folder;
};

std::string audit_line() {
  return std::string(kRuntimeAuditMarker) +
         encode_base64url(R"({"toolName":"localtools__echo","durationMs":3})") + "\n";
}

// One runtime child's error stream, read for the whole run. Each batch of audit lines ends with an
// acknowledgement line, which the reader passes on only after it has stored every line before it.
class SidecarStream {
 public:
  explicit SidecarStream(const fs::path& log_directory) {
    int fds[2];
    (void)::pipe2(fds, O_CLOEXEC);
    input_ = UniqueFd(fds[1]);
    auto [acks, ack_receiver] = RuntimeAckChannel::make();
    auto [ready, ready_receiver] = Channel<bool>::make();
    acks_.emplace(std::move(ack_receiver));
    reader_ = std::thread(read_http_sidecar_stderr, UniqueFd(fds[0]), std::move(acks),
                          std::move(ready), log_directory);
  }
  ~SidecarStream() {
    input_.reset();
    reader_.join();
  }

  // Writes `lines` and waits until the reader has handled them.
  bool send(const std::string& lines) {
    ++batch_;
    if (!write_all(input_.get(), lines + std::string(kRuntimeAckMarker) +
                                     "applied:" + std::to_string(batch_) + "\n")) {
      return false;
    }
    auto ack = acks_->receive_until(std::chrono::steady_clock::now() + std::chrono::minutes(1));
    return ack && ack->generation == batch_;
  }

 private:
  UniqueFd input_;
  std::optional<RuntimeAckChannel::Receiver> acks_;
  std::thread reader_;
  std::uint64_t batch_ = 0;
};

// Events per second while a child runs. Its first event opens the reader's connection (the whole
// file checked once per child, which BM_AuditEventsOpeningPerEvent prices); that one is left out.
void BM_SidecarReaderAuditEvents(benchmark::State& state) {
  AuditDatabase database(state.range(0));
  SidecarStream stream(database.folder.path());
  if (!stream.send(audit_line())) return state.SkipWithError("the first event was not handled");
  std::string lines;
  for (int i = 0; i < kEventsPerBatch; ++i) lines += audit_line();
  for (auto _ : state) {
    if (!stream.send(lines)) return state.SkipWithError("a batch was not handled");
  }
  state.SetItemsProcessed(state.iterations() * kEventsPerBatch);
}
BENCHMARK(BM_SidecarReaderAuditEvents)
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Steady state: one event at a time through the connection the reader keeps for its child.
void BM_AuditEventsOnTheKeptConnection(benchmark::State& state) {
  AuditDatabase database(state.range(0));
  const std::string payload = encode_base64url(R"({"toolName":"localtools__echo","durationMs":3})");
  AuditRecorder recorder(open_agent_database);
  (void)recorder.record(payload);
  for (auto _ : state) benchmark::DoNotOptimize(recorder.record(payload));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditEventsOnTheKeptConnection)
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The comparison: each event through a connection of its own with the full opening procedure.
void BM_AuditEventsOpeningPerEvent(benchmark::State& state) {
  AuditDatabase database(state.range(0));
  const std::string payload = encode_base64url(R"({"toolName":"localtools__echo","durationMs":3})");
  for (auto _ : state) {
    AuditRecorder recorder(open_agent_database);
    benchmark::DoNotOptimize(recorder.record(payload));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AuditEventsOpeningPerEvent)
    ->Arg(0)
    ->Arg(100'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// One MCP client session over a child's standard streams, timed per tools/call.
void time_calls(benchmark::State& state, ChildProcess& child) {
  testing::PipeDrain errors(child.take_stderr());
  UniqueFd input = child.take_stdin();
  UniqueFd output = child.take_stdout();
  testing::JsonRpcClient client(input.get(), output.get());
  client.initialize();
  int id = 10;
  for (auto _ : state) {
    auto reply = client.request(++id, "tools/call",
                                {{"name", "localtools__echo"}, {"arguments", {{"text", "hi"}}}});
    if (!reply.contains("result")) state.SkipWithError("the call failed");
  }
  input.reset();
  (void)child.wait();
}

struct ProxySandbox {
  ProxySandbox() {
    testing::create_fixture_database(folder.path() / "com.nuvari.desktop.v2" /
                                     "desktop-v2.sqlite3");
  }
  std::vector<std::string> environment(std::vector<std::string> more) const {
    more.push_back("XDG_DATA_HOME=" + folder.path().string());
    more.push_back("NUVARI_DESKTOP_NEXT_DB=" +
                   (folder.path() / "com.nuvari.desktop.v2" / "desktop-v2.sqlite3").string());
    more.push_back("NUVARI_CREDENTIAL_STORE=file");
    return environment_with(more);
  }
  testing::TempFolder folder;
};

void BM_ToolCallThroughProxy(benchmark::State& state) {
  ProxySandbox sandbox;
  auto child = ChildProcess::launch({NUVARI_AGENT_EXECUTABLE,
                                     {"--mcp-proxy", "--server", "localtools"},
                                     sandbox.environment({}),
                                     true});
  if (!child) return state.SkipWithError(child.error().c_str());
  time_calls(state, **child);
}
BENCHMARK(BM_ToolCallThroughProxy)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_ToolCallToRuntimeDirectly(benchmark::State& state) {
  ProxySandbox sandbox;
  ::setenv("NUVARI_DESKTOP_NEXT_DB",
           (sandbox.folder.path() / "com.nuvari.desktop.v2" / "desktop-v2.sqlite3").c_str(), 1);
  ::setenv("NUVARI_CREDENTIAL_STORE", "file", 1);
  auto database = open_agent_database();
  auto runtime = database ? build_runtime_config_from(**database, std::string("localtools"),
                                                      sandbox.folder.path())
                          : Result<FreeJson>(fail(database.error()));
  if (!runtime) return state.SkipWithError(runtime.error().c_str());
  const fs::path folder = NUVARI_RUNTIME_FOLDER;
  auto child = ChildProcess::launch({folder / "nuvari-node",
                                     {(folder / "sidecar" / "index.mjs").string()},
                                     sandbox.environment({"NUVARI_MCP_RUNTIME_CONTROL_STDIN=1"}),
                                     true});
  if (!child) return state.SkipWithError(child.error().c_str());
  write_all((*child)->stdin_fd(),
            write_json(FreeJson{{"generation", 0}, {"runtime", *runtime}}) + "\n");
  time_calls(state, **child);
}
BENCHMARK(BM_ToolCallToRuntimeDirectly)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace nuvari
