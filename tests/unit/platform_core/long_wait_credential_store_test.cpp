// The credential store as the task threads use it: a task that waits for the keyring (asking for
// its password, or locked by another process) holds no task thread, so the tasks behind it run.

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "platform/core/long_wait_credential_store.h"
#include "platform/core/task_pools.h"
#include "platform/testing/holding_credential_store.h"
#include "platform/testing/memory_credential_store.h"

namespace nuvari {
namespace {

using std::chrono::seconds;

// Long enough that only a task stuck behind the keyring misses it.
constexpr auto kKeyringStuck = seconds(20);

TEST(LongWaitCredentialStore, ATaskWaitingForTheKeyringHoldsNoTaskThread) {
  MemoryCredentialStore memory;
  auto holding = std::make_unique<HoldingCredentialStore>(memory);
  HoldingCredentialStore& keyring = *holding;
  LongWaitCredentialStore store(std::move(holding));
  const CredentialEntry entry{"com.nuvari.desktop.v2", "master-key-v1"};
  // Another process holds the entry's lock, as a second agent creating the key would.
  auto taken = memory.lock(entry);
  ASSERT_TRUE(taken);

  struct Call {
    const char* name;
    std::function<bool()> run;
    std::function<void()> release;
  };
  std::unique_ptr<CredentialLock> held_elsewhere = std::move(*taken);
  const Call calls[] = {
      {"read", [&] { return store.read(entry).has_value(); }, [&] { keyring.release(); }},
      {"write", [&] { return store.write(entry, "key").has_value(); }, [&] { keyring.release(); }},
      {"lock", [&] { return store.lock(entry).has_value(); }, [&] { held_elsewhere.reset(); }},
  };
  for (const auto& call : calls) {
    SCOPED_TRACE(call.name);
    keyring.hold();
    TaskPools pools(1);
    std::promise<bool> waited;
    pools.spawn([&] { waited.set_value(call.run()); });
    auto behind = std::make_shared<std::promise<void>>();
    auto behind_ran = behind->get_future();
    pools.spawn([behind] { behind->set_value(); });
    EXPECT_EQ(behind_ran.wait_for(kKeyringStuck), std::future_status::ready)
        << "the task behind waited for the keyring";
    call.release();
    auto answered = waited.get_future();
    ASSERT_EQ(answered.wait_for(kKeyringStuck), std::future_status::ready);
    EXPECT_TRUE(answered.get()) << "the waiting call still answers";
    pools.shutdown();
  }
}

}  // namespace
}  // namespace nuvari
