/*
 * Objects go into the registry as shared pointers and are found again by their C++ type; when the
 * type is absent, get answers with an error text and try_get with a null pointer.
 */
#include <gtest/gtest.h>

#include "platform/core/state_registry.h"

namespace nuvari {
namespace {

struct TrayState {
  int value = 0;
};
// Never registered in these tests, so looking it up takes the missing path.
struct LaunchMode {};

TEST(StateRegistryTest, FindsObjectsByType) {
  StateRegistry registry;
  registry.manage(std::make_shared<TrayState>(TrayState{3}));
  auto tray = registry.get<TrayState>("state", "tray_get_status");
  ASSERT_TRUE(tray);
  EXPECT_EQ((*tray)->value, 3);
  EXPECT_EQ(registry.try_get<LaunchMode>(), nullptr);
}

TEST(StateRegistryTest, AMissingObjectGivesTheFrameworkText) {
  StateRegistry registry;
  auto mode = registry.get<LaunchMode>("mode", "tray_get_launch_mode");
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error(),
            "state not managed for field `mode` on command `tray_get_launch_mode`. You must call `.manage()` before "
            "using this command");
}

TEST(StateRegistryDeathTest, RegisteringATypeTwiceEndsStartUp) {
  // The block runs in a child process, so its end leaves the test program running.
  EXPECT_DEATH(
      {
        StateRegistry registry;
        registry.manage(std::make_shared<TrayState>());
        registry.manage(std::make_shared<TrayState>());
      },
      "already managed");
}

}  // namespace
}  // namespace nuvari
