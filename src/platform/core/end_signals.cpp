#include "platform/core/end_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace nuvari {
namespace {

constexpr std::array<int, 3> kEndSignals = {SIGTERM, SIGINT, SIGHUP};

void set_end_signals_action(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndSignals) ::sigaction(signal, &action, nullptr);
}

// The first signal of an end under way: the end goes on, and the next signal ends the process.
// sigaction is async-signal-safe.
void arm_end_signals(int) { set_end_signals_action(SIG_DFL); }

}  // namespace

EndSignals::EndSignals(std::function<void()> request_end) : request_end_(std::move(request_end)) {
  auto arrived = [](gpointer data) -> gboolean {
    auto* self = static_cast<EndSignals*>(data);
    self->signalled_ = true;
    set_end_signals_action(SIG_DFL);
    self->request_end_();
    return G_SOURCE_CONTINUE;
  };
  for (std::size_t i = 0; i < kEndSignals.size(); ++i)
    sources_[i] = g_unix_signal_add(kEndSignals[i], arrived, this);
}

// The sources stay attached until here, so that GLib changes no signal's action while the end runs.
EndSignals::~EndSignals() {
  for (auto source : sources_) {
    if (source != 0) g_source_remove(source);
  }
}

void EndSignals::end_begins() {
  // A quit, or another way out of the loop: a logout that comes now is the first signal, and the
  // end it asks for is already under way.
  if (!signalled_) set_end_signals_action(arm_end_signals);
}

}  // namespace nuvari
