#include "platform/core/end_signals.h"

#include <glib-unix.h>

#include <csignal>

namespace nuvari {
namespace {

constexpr std::array<int, 3> kEndSignals = {SIGTERM, SIGINT, SIGHUP};

}  // namespace

EndSignals::EndSignals(std::function<void()> request_end) : request_end_(std::move(request_end)) {
  auto arrived = [](gpointer data) -> gboolean {
    auto* self = static_cast<EndSignals*>(data);
    self->let_signals_end_at_once();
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

void EndSignals::let_signals_end_at_once() {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  for (int signal : kEndSignals) ::sigaction(signal, &action, nullptr);
}

}  // namespace nuvari
