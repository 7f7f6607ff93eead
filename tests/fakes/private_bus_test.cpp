// The tests' own message bus and the daemons the tests start: a call to a name nobody owns is
// refused and starts no program of the machine's (which would run with the test's environment,
// outlive the bus and keep ctest's output open), and whatever a daemon left running ends with it,
// also when the test process ends without its destructors.

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

#include "fakes/fake_bus_services.h"
#include "fakes/process_group_child.h"
#include "platform/testing/child_signals.h"
#include "platform/testing/temp_folder.h"

namespace nuvari::testing {
namespace {

// A client connection of the test's own to the bus at `address`.
GDBusConnection* connect_to(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  EXPECT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
  g_clear_error(&error);
  return bus;
}

// The D-Bus error name of the answer to `call`, or "answered" when it was answered.
std::string refusal(GDBusConnection* bus, const char* destination, const char* path, const char* interface,
                    const char* method, GVariant* parameters) {
  GError* error = nullptr;
  // The call may start its destination, as any client's call may.
  GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, parameters, nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (reply != nullptr) {
    g_variant_unref(reply);
    return "answered";
  }
  gchar* name = g_dbus_error_get_remote_error(error);
  std::string text = name != nullptr ? name : error->message;
  g_free(name);
  g_error_free(error);
  return text;
}

bool has_owner(GDBusConnection* bus, const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  EXPECT_NE(reply, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  return owned;
}

bool is_refusal(const std::string& error) {
  return error == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

// Names nobody owns on a test's bus. The machine's session services (Debian's gnome-keyring, dconf,
// the accessibility bus) have service files in /usr/share/dbus-1/services, from which the
// machine's own session bus would start them.
TEST(PrivateBus, ACallToANameNobodyOwnsIsRefusedAndStartsNothing) {
  TempFolder folder;
  PrivateBus bus(folder.path());
  GDBusConnection* client = connect_to(bus.address());
  ASSERT_NE(client, nullptr);
  for (const char* name : {"org.freedesktop.secrets", "ca.desrt.dconf", "org.a11y.Bus", "org.example.Nobody"}) {
    SCOPED_TRACE(name);
    const auto called = refusal(client, name, "/", "org.freedesktop.DBus.Peer", "Ping", nullptr);
    EXPECT_TRUE(is_refusal(called)) << called;
    const auto started = refusal(client, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                 "StartServiceByName", g_variant_new("(su)", name, 0u));
    EXPECT_TRUE(is_refusal(started)) << started;
    EXPECT_FALSE(has_owner(client, name));
  }
  g_object_unref(client);
}

// Whether `fd` reaches its end (every writer closed) within `timeout`.
bool closes_within(int fd, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[64];
  for (;;) {
    const auto left = std::max(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   deadline - std::chrono::steady_clock::now()),
                               std::chrono::milliseconds(0));
    pollfd readable{fd, POLLIN, 0};
    if (::poll(&readable, 1, static_cast<int>(left.count())) != 1) return false;
    if (::read(fd, buffer, sizeof buffer) == 0) return true;
  }
}

// Whether "ready" arrives on `fd` before its end.
bool says_ready(int fd) {
  std::string text;
  char byte = 0;
  while (text.size() < 6 && ::read(fd, &byte, 1) == 1) text.push_back(byte);
  return text == "ready\n";
}

// A pipe whose write end a child's group holds as its standard output, as a daemon would hold
// ctest's.
struct Pipe {
  Pipe() { EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0); }
  ~Pipe() {
    for (int end : ends)
      if (end >= 0) ::close(end);
  }
  void close_write_end() {
    ::close(ends[1]);
    ends[1] = -1;
  }
  int ends[2] = {-1, -1};
};

// Far beyond the grace the group has before SIGKILL, even on a busy machine.
constexpr std::chrono::seconds kGroupEndBound{30};

// A daemon that leaves a process in its group: the process ends with the daemon, whether the
// daemon ended on its own or was ended, and whether that process heeds SIGTERM or not.
TEST(ProcessGroupChild, WhatTheChildLeftInItsGroupEndsWithIt) {
  const struct {
    const char* name;
    const char* script;
    bool ends_on_its_own;
  } cases[] = {
      {"the child ended on its own", "/bin/sleep 600 & echo ready; exit 0", true},
      {"the child is ended", "/bin/sleep 600 & echo ready; exec /bin/sleep 600", false},
      {"what is left ignores SIGTERM", "(trap '' TERM; echo ready; exec /bin/sleep 600) & exec /bin/sleep 600", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    Pipe output;
    ProcessGroupChild child({"/bin/sh", "-c", c.script}, sandboxed_environment(folder.path()),
                            {ProcessGroupChild::kNull, output.ends[1]});
    output.close_write_end();
    // What is left in the group runs, and heeds or ignores SIGTERM, once it has said so.
    ASSERT_TRUE(says_ready(output.ends[0]));
    if (c.ends_on_its_own) {
      EXPECT_EQ(child.wait(kGroupEndBound), 0);
    } else {
      EXPECT_FALSE(child.wait(std::chrono::milliseconds(0)));
      EXPECT_NE(child.end(), 0);
    }
    EXPECT_TRUE(closes_within(output.ends[0], std::chrono::seconds(0))) << "a process of the group holds the pipe";
  }
}

// The test process ends without running its destructors (an abort, ctest killing it at its
// time-out): its daemons end too.
TEST(ProcessGroupChild, EndsWhenTheTestProcessEndsWithoutItsDestructors) {
  TempFolder folder;
  Pipe output;
  const pid_t test_process = fork_child();
  if (test_process == 0) {
    try {
      ProcessGroupChild daemon({"/bin/sleep", "600"}, sandboxed_environment(folder.path()),
                               {ProcessGroupChild::kNull, output.ends[1]});
      ::_exit(0);
    } catch (...) {
      ::_exit(1);
    }
  }
  output.close_write_end();
  int status = 0;
  ASSERT_EQ(::waitpid(test_process, &status, 0), test_process);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_TRUE(closes_within(output.ends[0], kGroupEndBound)) << "the daemon outlived the test process";
}

}  // namespace
}  // namespace nuvari::testing
