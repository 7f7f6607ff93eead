// The panel's status on a 2-vCPU desktop while the management server is slow: the answer time of
// tray_get_status on a signed-in agent with two task threads, with 0, 5 and 20 of its requests
// (desktop_session_get calls) held by the test organisation's management server.

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "../tests/blackbox/organization_agent.h"

namespace nuvari {
namespace {

using testing::OrganizationAgent;

// One signed-in agent for every figure, so that they differ only in what is held.
OrganizationAgent* signed_in_agent() {
  static std::unique_ptr<OrganizationAgent> org = [] {
    auto made = std::make_unique<OrganizationAgent>();
    if (!made->testbed.ready()) return std::unique_ptr<OrganizationAgent>();
    made->start();
    if (!made->started()) return std::unique_ptr<OrganizationAgent>();
    made->sign_in();
    return made;
  }();
  return org.get();
}

void BM_StatusAnswerWhileManagerRequestsAreHeld(benchmark::State& state) {
  auto* org = signed_in_agent();
  if (org == nullptr) {
    state.SkipWithError("the agent did not start (is the testbed installed?)");
    return;
  }
  const auto held = static_cast<std::size_t>(state.range(0));
  static const std::string path = org->session_path();
  if (held > 0) org->hold_manager_requests(path);
  std::vector<std::future<nlohmann::json>> sessions;
  for (std::size_t i = 0; i < held; ++i) sessions.push_back(org->invoke_async("desktop_session_get"));
  if (!testing::eventually([&] { return org->pending_manager_requests(path) == held; }, std::chrono::seconds(60))) {
    const std::string error = "only " + std::to_string(org->pending_manager_requests(path)) + " requests were held";
    state.SkipWithError(error.c_str());
  }
  for (auto _ : state) {
    const auto status = org->control().invoke("tray_get_status");
    if (status["ok"] != true) {
      state.SkipWithError("tray_get_status failed");
      break;
    }
  }
  if (held > 0) org->release_held_requests();
  for (auto& session : sessions) session.wait();
  state.counters["held_requests"] = static_cast<double>(held);
}
BENCHMARK(BM_StatusAnswerWhileManagerRequestsAreHeld)
    ->Arg(0)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

}  // namespace
}  // namespace nuvari
