#include <cstdlib>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>

#include "../tests/blackbox/agent_session.h"

namespace nuvari {
namespace {

using testing::AgentProcess;
using testing::AgentSandbox;
using testing::ControlClient;

constexpr std::chrono::seconds kTimeout{60};

// A sandbox whose database already exists and whose panel was introduced: an ordinary start.
void prepare(AgentSandbox& sandbox) {
  AgentProcess first(sandbox, {"--hidden-startup"});
  if (auto client = ControlClient::connect(sandbox.control_socket(), first, kTimeout)) {
    client->request({{"op", "exit"}, {"code", 0}});
  }
  first.wait(kTimeout);
}

long resident_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

// From the process's start until its control socket answers: the socket's requests run on the
// event loop after the setup step, so an answer means the panel window is ready.
void start_to_panel_ready(benchmark::State& state, bool gtk) {
  if (gtk && std::getenv("DISPLAY") == nullptr) {
    state.SkipWithError("no display (run under xvfb-run)");
    return;
  }
  AgentSandbox sandbox;
  if (gtk) sandbox.ui_backend = "gtk";
  prepare(sandbox);
  long rss = 0;
  for (auto _ : state) {
    AgentProcess agent(sandbox, {"--hidden-startup"});
    auto client = ControlClient::connect(sandbox.control_socket(), agent, kTimeout);
    if (!client || client->window_state()["exists"] != true) {
      state.SkipWithError("the agent did not start");
      break;
    }
    state.PauseTiming();
    rss = resident_kib(agent.pid());
    client->request({{"op", "exit"}, {"code", 0}});
    agent.wait(kTimeout);
    state.ResumeTiming();
  }
  state.counters["resident_KiB"] = static_cast<double>(rss);
}

void BM_StartToPanelReadyHeadless(benchmark::State& state) { start_to_panel_ready(state, false); }
BENCHMARK(BM_StartToPanelReadyHeadless)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_StartToPanelReadyGtk(benchmark::State& state) { start_to_panel_ready(state, true); }
BENCHMARK(BM_StartToPanelReadyGtk)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// Resident memory of an agent that started and then sat idle with its panel hidden.
void BM_IdleResidentMemory(benchmark::State& state) {
  AgentSandbox sandbox;
  prepare(sandbox);
  AgentProcess agent(sandbox, {"--hidden-startup"});
  auto client = ControlClient::connect(sandbox.control_socket(), agent, kTimeout);
  if (!client) {
    state.SkipWithError("the agent did not start");
    return;
  }
  long rss = 0;
  for (auto _ : state) {
    client->window_state();
    rss = resident_kib(agent.pid());
  }
  state.counters["resident_KiB"] = static_cast<double>(rss);
  client->request({{"op", "exit"}, {"code", 0}});
  agent.wait(kTimeout);
}
BENCHMARK(BM_IdleResidentMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

// A second launch, from its start until it has handed its command line over and ended.
void BM_SecondLaunchHandover(benchmark::State& state) {
  AgentSandbox sandbox;
  prepare(sandbox);
  AgentProcess agent(sandbox, {"--hidden-startup"});
  auto client = ControlClient::connect(sandbox.control_socket(), agent, kTimeout);
  if (!client) {
    state.SkipWithError("the agent did not start");
    return;
  }
  for (auto _ : state) {
    AgentProcess second(sandbox, {});
    if (second.wait(kTimeout) != 0) {
      state.SkipWithError("the second launch failed");
      break;
    }
  }
  client->request({{"op", "exit"}, {"code", 0}});
  agent.wait(kTimeout);
}
BENCHMARK(BM_SecondLaunchHandover)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace
}  // namespace nuvari
