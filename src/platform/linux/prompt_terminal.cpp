#include "platform/linux/prompt_terminal.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace nuvari {

std::optional<PromptTerminal> PromptTerminal::of_foreground_job() {
  UniqueFd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal || ::tcgetpgrp(terminal.get()) != ::getpgrp()) return std::nullopt;
  termios settings{};
  if (::tcgetattr(terminal.get(), &settings) != 0) return std::nullopt;
  return PromptTerminal(std::move(terminal), settings);
}

void PromptTerminal::take_back(pid_t prompt, bool restore) const {
  // A change from a background group raises SIGTTOU in the whole agent's group unless the calling
  // thread blocks it; blocked, the change is made.
  sigset_t terminal_output;
  sigset_t previous;
  sigemptyset(&terminal_output);
  sigaddset(&terminal_output, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &terminal_output, &previous);
  if (::tcgetpgrp(terminal_.get()) == prompt) {
    (void)::tcsetpgrp(terminal_.get(), ::getpgrp());
    if (restore) (void)::tcsetattr(terminal_.get(), TCSAFLUSH, &settings_);
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace nuvari
