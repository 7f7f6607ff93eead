// The MCP runtime's audit path and stdio proxy: audit events stored per second by the HTTP
// sidecar's error-stream reader with 0 and with 100,000 rows already stored (beside the same events
// stored with a fresh full database opening each, as before), and one tool call's round trip
// through `--mcp-proxy` beside the same call to the runtime program directly.
//
// Each comparison runs its two cases side by side in one process, in turns whose order swaps every
// round, so that the machine's load hits both alike; read the medians it reports. Repetitions of
// the whole run can be interleaved as well:
//   nuvari_runtime_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <thread>

#include "application/desktop_runtime/runtime_launch.h"
#include "application/desktop_runtime/runtime_stream.h"
#include "fakes/mcp_runtime_fixture.h"
#include "platform/testing/temp_folder.h"
#include "support/base64.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using Milliseconds = std::chrono::duration<double, std::milli>;
constexpr int kEventsPerBatch = 2000;

double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

// Two cases timed in turns, the first of each round alternating, with the wall and process CPU
// time of every turn.
class SideBySide {
 public:
  // One round: `run(0)` and `run(1)`, each timed; false as soon as one fails.
  template <class Run>
  bool round(Run run) {
    const int first = static_cast<int>(rounds_++ % 2);
    return turn(first, run) && turn(1 - first, run);
  }

  double wall_ms(int which) const { return median(wall_[which]); }
  double cpu_ms(int which) const { return median(cpu_[which]); }
  // The median over the rounds of case 1's time against case 0's.
  double wall_ratio() const {
    return per_round(wall_, [](double a, double b) { return b / a; });
  }
  double cpu_ratio() const {
    return per_round(cpu_, [](double a, double b) { return b / a; });
  }
  double wall_difference_ms() const {
    return per_round(wall_, [](double a, double b) { return b - a; });
  }

 private:
  template <class Run>
  bool turn(int which, Run& run) {
    const auto started = std::chrono::steady_clock::now();
    const double cpu = process_cpu_ms();
    const bool done = run(which);
    cpu_[which].push_back(process_cpu_ms() - cpu);
    wall_[which].push_back(Milliseconds(std::chrono::steady_clock::now() - started).count());
    return done;
  }
  template <class Compare>
  static double per_round(const std::array<std::vector<double>, 2>& times, Compare compare) {
    std::vector<double> values;
    for (std::size_t i = 0; i < std::min(times[0].size(), times[1].size()); ++i) {
      values.push_back(compare(times[0][i], times[1][i]));
    }
    return median(values);
  }

  std::size_t rounds_ = 0;
  std::array<std::vector<double>, 2> wall_;
  std::array<std::vector<double>, 2> cpu_;
};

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

// A running child's reader over a database of `rows` stored audit rows. Its first event opens the
// reader's connection, checking the whole file once per child (BM_AuditEventsOpeningPerEvent
// prices that); it happens here, while this database is the one the agent's path names.
struct RunningReader {
  explicit RunningReader(std::int64_t rows) : database(rows), stream(database.folder.path()) {
    opened = stream.send(audit_line());
  }
  AuditDatabase database;
  SidecarStream stream;
  bool opened = false;
};

// Audit events per second while a child runs, with 0 and with 100,000 rows already stored: two
// children side by side, a batch to each in turn.
void BM_SidecarReaderAuditEvents(benchmark::State& state) {
  std::array<std::unique_ptr<RunningReader>, 2> readers = {
      std::make_unique<RunningReader>(0), std::make_unique<RunningReader>(100'000)};
  if (!readers[0]->opened || !readers[1]->opened) {
    return state.SkipWithError("the first event was not handled");
  }
  std::string lines;
  for (int i = 0; i < kEventsPerBatch; ++i) lines += audit_line();
  SideBySide times;
  for (auto _ : state) {
    if (!times.round([&](int which) { return readers[which]->stream.send(lines); })) {
      return state.SkipWithError("a batch was not handled");
    }
  }
  state.SetItemsProcessed(state.iterations() * 2 * kEventsPerBatch);
  state.counters["per_s_0"] = kEventsPerBatch / (times.wall_ms(0) / 1e3);
  state.counters["per_s_100k"] = kEventsPerBatch / (times.wall_ms(1) / 1e3);
  state.counters["cpu_ms_0"] = times.cpu_ms(0);
  state.counters["cpu_ms_100k"] = times.cpu_ms(1);
  state.counters["wall_100k/0"] = times.wall_ratio();
  state.counters["cpu_100k/0"] = times.cpu_ratio();
}
BENCHMARK(BM_SidecarReaderAuditEvents)
    ->Iterations(31)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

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

// An MCP client's session over a child's standard streams, initialised.
class ClientSession {
 public:
  explicit ClientSession(std::unique_ptr<ChildProcess> child)
      : child_(std::move(child)),
        errors_(child_->take_stderr()),
        input_(child_->take_stdin()),
        output_(child_->take_stdout()),
        client_(input_.get(), output_.get()) {
    ready_ = client_.initialize().contains("result");
  }
  ~ClientSession() {
    input_.reset();
    (void)child_->wait();
  }
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  bool ready() const { return ready_; }
  pid_t pid() const { return child_->pid(); }
  bool call(int id) {
    return client_
        .request(id, "tools/call", {{"name", "localtools__echo"}, {"arguments", {{"text", "hi"}}}})
        .contains("result");
  }

 private:
  std::unique_ptr<ChildProcess> child_;
  testing::PipeDrain errors_;
  UniqueFd input_;
  UniqueFd output_;
  testing::JsonRpcClient client_;
  bool ready_ = false;
};

struct ProxySandbox {
  ProxySandbox() { testing::create_fixture_database(database()); }
  fs::path database() const {
    return folder.path() / "com.nuvari.desktop.v2" / "desktop-v2.sqlite3";
  }
  std::vector<std::string> environment(std::vector<std::string> more) const {
    more.push_back("XDG_DATA_HOME=" + folder.path().string());
    more.push_back("NUVARI_DESKTOP_NEXT_DB=" + database().string());
    more.push_back("NUVARI_CREDENTIAL_STORE=file");
    return environment_with(more);
  }
  testing::TempFolder folder;
};

Result<std::unique_ptr<ChildProcess>> launch_proxy(const ProxySandbox& sandbox) {
  return ChildProcess::launch({NUVARI_AGENT_EXECUTABLE,
                               {"--mcp-proxy", "--server", "localtools"},
                               sandbox.environment({}),
                               true});
}

// The runtime program as the proxy starts it, configured by us the same way.
Result<std::unique_ptr<ChildProcess>> launch_runtime_directly(const ProxySandbox& sandbox) {
  ::setenv("NUVARI_DESKTOP_NEXT_DB", sandbox.database().c_str(), 1);
  ::setenv("NUVARI_CREDENTIAL_STORE", "file", 1);
  auto database = open_agent_database();
  if (!database) return fail(database.error());
  auto runtime =
      build_runtime_config_from(**database, std::string("localtools"), sandbox.folder.path());
  if (!runtime) return fail(runtime.error());
  const fs::path folder = NUVARI_RUNTIME_FOLDER;
  auto child = ChildProcess::launch({folder / "nuvari-node",
                                     {(folder / "sidecar" / "index.mjs").string()},
                                     sandbox.environment({"NUVARI_MCP_RUNTIME_CONTROL_STDIN=1"}),
                                     true});
  if (!child) return child;
  write_all((*child)->stdin_fd(),
            write_json(FreeJson{{"generation", 0}, {"runtime", *runtime}}) + "\n");
  return child;
}

// The user and system CPU time that the process `pid` has used so far, in microseconds.
double cpu_us_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // utime and stime are the 14th and 15th fields; the 2nd, the command name, may hold spaces.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::stod(field);
  }
  return ticks * 1e6 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One tools/call's round trip to the runtime program directly and through `--mcp-proxy`: both
// sessions side by side, a call through each in turn. The proxy's own CPU time per call beside.
void BM_ToolCallThroughProxy(benchmark::State& state) {
  ProxySandbox sandbox;
  auto direct = launch_runtime_directly(sandbox);
  if (!direct) return state.SkipWithError(direct.error().c_str());
  auto proxy = launch_proxy(sandbox);
  if (!proxy) return state.SkipWithError(proxy.error().c_str());
  std::array<std::unique_ptr<ClientSession>, 2> sessions = {
      std::make_unique<ClientSession>(std::move(*direct)),
      std::make_unique<ClientSession>(std::move(*proxy))};
  if (!sessions[0]->ready() || !sessions[1]->ready())
    return state.SkipWithError("a session did not start");
  const double proxy_cpu = cpu_us_of(sessions[1]->pid());
  SideBySide times;
  int id = 10;
  for (auto _ : state) {
    if (!times.round([&](int which) { return sessions[which]->call(++id); })) {
      return state.SkipWithError("a call failed");
    }
  }
  state.counters["direct_us"] = times.wall_ms(0) * 1e3;
  state.counters["proxy_us"] = times.wall_ms(1) * 1e3;
  state.counters["added_us"] = times.wall_difference_ms() * 1e3;
  state.counters["proxy_cpu_us"] =
      (cpu_us_of(sessions[1]->pid()) - proxy_cpu) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_ToolCallThroughProxy)->Iterations(1001)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace nuvari
