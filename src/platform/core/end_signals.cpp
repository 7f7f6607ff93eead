#include "platform/core/end_signals.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>

namespace nuvari {
namespace {

constexpr std::array<int, 3> kEndSignals = {SIGTERM, SIGINT, SIGHUP};

// What the handler shares with the main loop; a handler may run on any thread, so each is a
// lock-free atomic. One set for the process, as signal actions are.
std::array<std::atomic<bool>, kEndSignals.size()> g_received{};
std::array<std::atomic<bool>, kEndSignals.size()> g_handled{};
std::atomic<bool> g_any_received{false};
// The pipe that wakes the main loop. It lives as long as the process, since a handler may still
// write to it after the object that read it is gone.
std::atomic<int> g_wake_write{-1};
int g_wake_read = -1;

std::size_t index_of(int signal) {
  std::size_t i = 0;
  while (kEndSignals[i] != signal) ++i;
  return i;
}

void set_action(int signal, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  // One end signal at a time: a handler runs to its end before the next one starts.
  sigemptyset(&action.sa_mask);
  for (int end_signal : kEndSignals) sigaddset(&action.sa_mask, end_signal);
  action.sa_flags = SA_RESTART;
  ::sigaction(signal, &action, nullptr);
}

// Async-signal-safe: atomics, sigaction, raise and write only.
void on_end_signal(int signal) {
  const int saved_errno = errno;
  // First, so that an exec's hand-over that comes after this handler began sees it.
  g_any_received = true;
  const bool asked_before = g_received[index_of(signal)].exchange(true);
  if (asked_before && signal != SIGHUP) {
    // Asked twice: the default action ends the process once this handler returns.
    set_action(signal, SIG_DFL);
    ::raise(signal);
  } else {
    const char byte = 0;
    [[maybe_unused]] auto written = ::write(g_wake_write.load(), &byte, 1);
  }
  errno = saved_errno;
}

bool open_wake_pipe() {
  if (g_wake_read >= 0) return true;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  g_wake_read = ends[0];
  g_wake_write = ends[1];
  return true;
}

void drain_wake_pipe() {
  char chunk[64];
  while (::read(g_wake_read, chunk, sizeof chunk) > 0) {
  }
}

}  // namespace

EndSignals::EndSignals(std::function<void()> request_end) : request_end_(std::move(request_end)) {
  // Without the pipe a signal could not reach the loop: the signals keep their actions then.
  if (!open_wake_pipe()) return;
  drain_wake_pipe();
  g_any_received = false;
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    g_received[i] = false;
    struct sigaction current {};
    ::sigaction(kEndSignals[i], nullptr, &current);
    g_handled[i] = current.sa_handler != SIG_IGN;
    if (g_handled[i]) set_action(kEndSignals[i], on_end_signal);
  }
  auto woken = [](gint, GIOCondition, gpointer data) -> gboolean {
    auto* self = static_cast<EndSignals*>(data);
    drain_wake_pipe();
    if (!self->requested_) {
      self->requested_ = true;
      self->request_end_();
    }
    return G_SOURCE_CONTINUE;
  };
  source_ = g_unix_fd_add(g_wake_read, G_IO_IN, woken, this);
}

// The handlers stay: the end goes on after the loop, and no other signal may cut it short.
EndSignals::~EndSignals() {
  if (source_ != 0) g_source_remove(source_);
}

bool EndSignals::hand_over_for_exec() {
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    if (g_handled[i]) set_action(kEndSignals[i], SIG_DFL);
  }
  // A signal handled before its action changed is seen here; one after it ends the process.
  if (!g_any_received) return true;
  for (std::size_t i = 0; i < kEndSignals.size(); ++i) {
    if (g_handled[i]) set_action(kEndSignals[i], on_end_signal);
  }
  return false;
}

}  // namespace nuvari
