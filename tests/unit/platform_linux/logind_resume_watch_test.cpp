#include <gtest/gtest.h>

#include <stdlib.h>

#include <functional>
#include <memory>
#include <optional>

#include <gio/gio.h>

#include "fakes/fake_bus_services.h"
#include "platform/linux/logind_resume_watch.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {
namespace {

// A private bus in place of the system bus, logind on it, and a main context of the test's own on
// which the watch and an observer of every PrepareForShutdown run. logind's PrepareForShutdown
// serves as a marker: a sender's signals arrive in order, so once the marker is seen, everything
// the sender emitted before it has been handled.
class LogindResumeWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_.address().c_str(), 1);
    g_main_context_push_thread_default(context_);
    system_bus_ = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, nullptr);
    ASSERT_NE(system_bus_, nullptr);
  }

  void TearDown() override {
    if (marker_subscription_ != 0)
      g_dbus_connection_signal_unsubscribe(system_bus_, marker_subscription_);
    if (system_bus_ != nullptr) g_object_unref(system_bus_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  // Starts the watch and the observer of markers, then waits until the watch has reported a wake
  // (it finds its bus in the background, so the first announcements may come too early).
  void start_watch(FakeLogind& logind) {
    watch_ = std::make_unique<LogindResumeWatch>([this] { ++resumes_; });
    marker_subscription_ = g_dbus_connection_signal_subscribe(
        system_bus_, nullptr, "org.freedesktop.login1.Manager", "PrepareForShutdown", nullptr,
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
            gpointer data) { ++*static_cast<int*>(data); },
        &markers_, nullptr);
    // A round trip: the bus has taken the observer's subscription once it answers.
    GVariant* id = g_dbus_connection_call_sync(
        system_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(id, nullptr);
    g_variant_unref(id);
    for (int attempt = 0; attempt < 100 && resumes_ == 0; ++attempt) {
      logind.prepare_for_sleep(false);
      settle(logind);
    }
    ASSERT_GT(resumes_, 0) << "the watch never started listening";
    resumes_ = 0;
  }

  // Sends the marker from `sender` and runs the context until it has arrived.
  void settle(FakeLogind& sender) {
    const int expected = markers_ + 1;
    sender.prepare_for_shutdown(false);
    GSource* limit = g_timeout_source_new_seconds(10);
    bool expired = false;
    g_source_set_callback(
        limit,
        +[](gpointer flag) -> gboolean {
          *static_cast<bool*>(flag) = true;
          return G_SOURCE_REMOVE;
        },
        &expired, nullptr);
    g_source_attach(limit, context_);
    while (markers_ < expected && !expired) g_main_context_iteration(context_, TRUE);
    g_source_destroy(limit);
    g_source_unref(limit);
    ASSERT_FALSE(expired) << "the marker signal never arrived";
  }

  TempFolder folder_;
  PrivateBus bus_{folder_.path()};
  GMainContext* context_ = g_main_context_new();
  GDBusConnection* system_bus_ = nullptr;
  guint marker_subscription_ = 0;
  int markers_ = 0;
  int resumes_ = 0;
  std::unique_ptr<LogindResumeWatch> watch_;
};

TEST_F(LogindResumeWatchTest, ReportsEachWakeFromLogindAndNothingElse) {
  FakeLogind logind(bus_.address());
  FakeLogind impostor(bus_.address(), "org.example.NotLogind");
  start_watch(logind);

  logind.prepare_for_sleep(true);
  settle(logind);
  EXPECT_EQ(resumes_, 0) << "going to sleep is no wake";

  logind.prepare_for_sleep(false);
  settle(logind);
  EXPECT_EQ(resumes_, 1);

  // Only the owner of logind's name speaks for logind.
  impostor.prepare_for_sleep(false);
  settle(impostor);
  EXPECT_EQ(resumes_, 1);

  logind.prepare_for_sleep(true);
  logind.prepare_for_sleep(false);
  settle(logind);
  EXPECT_EQ(resumes_, 2);

  watch_.reset();
  logind.prepare_for_sleep(false);
  settle(logind);
  EXPECT_EQ(resumes_, 2) << "an ended watch reports nothing";
}

}  // namespace
}  // namespace nuvari::testing
