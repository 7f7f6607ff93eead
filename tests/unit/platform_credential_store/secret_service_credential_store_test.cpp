#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "fakes/fake_bus_services.h"
#include "platform/linux/secret_service_credential_store.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/variable_scope.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

constexpr const char* kService = "com.nuvari.desktop.v2";

// Output of a shell command, for the cross-checks with secret-tool.
std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[256];
  std::size_t count = 0;
  while ((count = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, count);
  ::pclose(pipe);
  return output;
}

class SecretServiceCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wrapper sets this after starting a private keyring; without it the test would reach
    // the keyring of whoever runs it.
    const char* private_keyring = std::getenv("NUVARI_TEST_PRIVATE_KEYRING");
    ASSERT_TRUE(private_keyring != nullptr && std::string(private_keyring) == "1")
        << "run through tests/tools/with-private-keyring.sh";
    lock_folder_ = fs::path(std::getenv("HOME")) / "agent";
    // The keyring is the whole session's: each case starts without the entries of the cases before.
    // Clearing fails when there is nothing to clear; the search tells.
    run("secret-tool clear service com.nuvari.desktop.v2 2>&1");
    ASSERT_EQ(run("secret-tool search --all service com.nuvari.desktop.v2 2>&1"), "");
  }

  // A case that locked the keyring leaves it unlocked for the next.
  void TearDown() override {
    if (locked_keyring_) unlock_keyring();
  }

  CredentialEntry entry(SecretServiceCredentialStore& store, const char* account) {
    auto addressed = store.entry(kService, account);
    EXPECT_TRUE(addressed) << addressed.error();
    return addressed.value_or(CredentialEntry{});
  }

  // The process id of the keyring daemon of this test's own session.
  static pid_t keyring_daemon() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    EXPECT_NE(bus, nullptr) << error->message;
    if (bus == nullptr) return 0;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    EXPECT_NE(reply, nullptr) << error->message;
    if (reply == nullptr) return 0;
    guint32 daemon = 0;
    g_variant_get(reply, "(u)", &daemon);
    g_variant_unref(reply);
    return static_cast<pid_t>(daemon);
  }

  // Unlocks the login keyring with its password, without the prompt that an unlock through the
  // Secret Service would raise (and that has no display here).
  static void unlock_keyring() {
    const char* password = std::getenv("NUVARI_TEST_KEYRING_PASSWORD");
    ASSERT_NE(password, nullptr) << "run through tests/tools/with-private-keyring.sh";
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << error->message;
    // The password travels in the clear session, which belongs to this connection.
    GVariant* opened = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    GVariant* unlocked = nullptr;
    if (opened != nullptr) {
      const gchar* session = nullptr;
      g_variant_get(opened, "(v&o)", nullptr, &session);
      unlocked = g_dbus_connection_call_sync(
          bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
          "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
          g_variant_new(
              "(o(o@ay@ays))", "/org/freedesktop/secrets/collection/login", session,
              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, nullptr, 0, 1),
              g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password, std::strlen(password), 1),
              "text/plain"),
          nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
      g_variant_unref(opened);
    }
    g_object_unref(bus);
    EXPECT_NE(unlocked, nullptr) << "the keyring stays locked: " << error->message;
    if (unlocked != nullptr) g_variant_unref(unlocked);
    g_clear_error(&error);
  }

  // Runs `work` in a child process, where this case runs again from its start: libsecret keeps the
  // first session bus a process connected to, so a case that points the process at a bus of its
  // own would reach the wrong one after other cases, and would leave its bus to the cases after it.
  static void in_a_process_of_its_own(const std::function<void()>& work) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          // The child reports nothing of its own: its failures go to the stream this process shows.
          ::testing::TestPartResultArray results;
          {
            const ::testing::ScopedFakeTestPartResultReporter reporter(
                ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            work();
          }
          bool failed = false;
          for (int i = 0; i < results.size(); ++i) {
            if (!results.GetTestPartResult(i).failed()) continue;
            std::cerr << results.GetTestPartResult(i) << std::endl;
            failed = true;
          }
          // A call left behind on a thread of its own must not hold the child's end.
          std::_Exit(failed ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
  }

  fs::path lock_folder_;
  EndSignal end_;
  bool locked_keyring_ = false;
};

TEST_F(SecretServiceCredentialStoreTest, WritesReadsAndReplacesAnEntrySecretToolSees) {
  SecretServiceCredentialStore store(lock_folder_, end_);
  const auto key = entry(store, "master-key-v1");
  auto missing = store.read(key);
  ASSERT_TRUE(missing) << missing.error();
  EXPECT_FALSE(*missing);

  ASSERT_TRUE(store.write(key, "first text"));
  auto written = store.write(key, "second text");
  ASSERT_TRUE(written) << written.error();
  auto text = store.read(key);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "second text");

  EXPECT_EQ(run("secret-tool lookup service com.nuvari.desktop.v2 account master-key-v1"),
            "second text");
  const auto search = run("secret-tool search --all service com.nuvari.desktop.v2 2>&1");
  EXPECT_NE(search.find("label = master-key-v1.com.nuvari.desktop.v2"), std::string::npos)
      << search;
  EXPECT_EQ(search.find("[/"), search.rfind("[/")) << "replaced, not added: " << search;
}

TEST_F(SecretServiceCredentialStoreTest, ReadsAnEntryStoredBySecretTool) {
  ASSERT_EQ(std::system("printf 'from secret-tool' | secret-tool store --label=x "
                        "service com.nuvari.desktop.v2 account device-key-v1"),
            0);
  SecretServiceCredentialStore store(lock_folder_, end_);
  auto text = store.read(entry(store, "device-key-v1"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(*text, "from secret-tool");
}

TEST_F(SecretServiceCredentialStoreTest, LockedKeyringIsAnErrorNotAMissingEntry) {
  SecretServiceCredentialStore store(lock_folder_, end_, std::chrono::milliseconds(3000));
  const auto key = entry(store, "master-key-v1");
  ASSERT_TRUE(store.write(key, "text"));

  GError* error = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  ASSERT_NE(service, nullptr) << error->message;
  GList* collections = secret_service_get_collections(service);
  locked_keyring_ = true;
  ASSERT_GE(secret_service_lock_sync(service, collections, nullptr, nullptr, &error), 1)
      << (error != nullptr ? error->message : "");
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);

  auto text = store.read(key);
  ASSERT_FALSE(text) << "a locked keyring read as " << (text->has_value() ? "a value" : "no entry");
  EXPECT_EQ(text.error().rfind("Secret Service", 0), 0u) << text.error();
}

// The keyring daemon of this test's own session, stopped so that calls to it go unanswered, as
// when a keyring waits for a password prompt.
TEST_F(SecretServiceCredentialStoreTest, ASilentSecretServiceTimesOut) {
  const pid_t daemon = keyring_daemon();
  ASSERT_GT(daemon, 0);

  SecretServiceCredentialStore store(lock_folder_, end_, std::chrono::milliseconds(1500));
  const auto key = entry(store, "master-key-v1");
  ASSERT_TRUE(testing::signal_child(daemon, SIGSTOP));
  const auto started = std::chrono::steady_clock::now();
  auto text = store.read(key);
  auto written = store.write(key, "text");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  testing::signal_child(daemon, SIGCONT);

  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Secret Service did not answer within 1500 ms");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Secret Service did not answer within 1500 ms");
  EXPECT_LT(elapsed, std::chrono::seconds(10)) << "both calls gave up on their own";
  auto after = store.read(key);
  ASSERT_TRUE(after) << after.error();
  EXPECT_FALSE(*after) << "the cancelled write stored nothing";
}

// The user quits while the keyring waits for its password: the pending call and every later one
// give up at once instead of holding the process until the time-out.
TEST_F(SecretServiceCredentialStoreTest, ASilentSecretServiceIsLeftWhenTheApplicationEnds) {
  const pid_t daemon = keyring_daemon();
  ASSERT_GT(daemon, 0);
  SecretServiceCredentialStore store(lock_folder_, end_);
  const auto key = entry(store, "master-key-v1");
  ASSERT_TRUE(testing::signal_child(daemon, SIGSTOP));
  const auto started = std::chrono::steady_clock::now();
  std::thread quit([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    end_.trip();
  });
  auto text = store.read(key);
  quit.join();
  auto written = store.write(key, "text");
  const auto elapsed = std::chrono::steady_clock::now() - started;
  testing::signal_child(daemon, SIGCONT);

  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "Secret Service: the application is ending");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Secret Service: the application is ending");
  EXPECT_LT(elapsed, std::chrono::seconds(3)) << "far below the 20 s time-out";
}

// The keyring asks for its password and the user never answers; the call is cancelled (its
// time-out, then the application's end), and the keyring ignores the dismissal. Each call still
// ends soon after it was cancelled, and the process can end.
TEST_F(SecretServiceCredentialStoreTest,
       ACancelledCallEndsEvenWhenTheDismissedPromptNeverCompletes) {
  in_a_process_of_its_own([this] {
    testing::TempFolder folder;
    testing::PrivateBus bus(folder.path());
    testing::UnendingPromptKeyring keyring(bus.address());
    const testing::VariableScope bus_address("DBUS_SESSION_BUS_ADDRESS", bus.address());

    // Each cancel on a store of its own: the end's with a time-out that the test never reaches, so
    // that only the end can cancel its call.
    struct Case {
      const char* name;
      std::chrono::milliseconds timeout;
      std::string error;
    };
    const Case cases[] = {
        {"time-out", std::chrono::milliseconds(500), "Secret Service did not answer within 500 ms"},
        {"end", std::chrono::minutes(10), "Secret Service: the application is ending"}};
    std::size_t prompts = 0;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      auto store = std::make_shared<SecretServiceCredentialStore>(lock_folder_, end_, c.timeout);
      const auto key = entry(*store, "master-key-v1");
      // On a thread of its own, left behind if it never ends, so that the test reports instead of
      // hanging.
      auto answer = std::make_shared<std::promise<Result<std::optional<std::string>>>>();
      auto answered = answer->get_future();
      std::thread([store, key, answer] { answer->set_value(store->read(key)); }).detach();
      ASSERT_TRUE(keyring.wait_for_prompts(++prompts, std::chrono::seconds(10)))
          << "the keyring never prompted";
      if (std::string(c.name) == "end") end_.trip();
      ASSERT_TRUE(keyring.wait_for_dismissals(prompts, std::chrono::seconds(10)))
          << "the prompt was never dismissed";
      const auto dismissed = std::chrono::steady_clock::now();
      ASSERT_EQ(answered.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "the call waits for a completion that never comes";
      EXPECT_LT(std::chrono::steady_clock::now() - dismissed, std::chrono::seconds(3));
      auto text = answered.get();
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error(), c.error);
    }
  });
}

TEST_F(SecretServiceCredentialStoreTest, MissingSecretServiceIsAnError) {
  in_a_process_of_its_own([this] {
    const testing::VariableScope bus_address("DBUS_SESSION_BUS_ADDRESS",
                                             "unix:path=/nonexistent/bus");
    SecretServiceCredentialStore store(lock_folder_, end_);
    const auto key = entry(store, "master-key-v1");
    auto text = store.read(key);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().rfind("Secret Service: ", 0), 0u) << text.error();
    auto written = store.write(key, "text");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().rfind("Secret Service: ", 0), 0u) << written.error();
  });
}

}  // namespace
}  // namespace nuvari
