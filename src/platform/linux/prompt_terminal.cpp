/*
 * Keeps hold of the controlling terminal while a prompt in another process group uses it, and
 * takes it back afterwards. An object exists only if this process's group was in the foreground at
 * the start, and it carries the terminal settings of that moment for take_back to restore.
 */
#include "platform/linux/prompt_terminal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace nuvari {

std::unique_ptr<PromptTerminal> PromptTerminal::of_foreground_job() {
  UniqueFd terminal(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!terminal || ::tcgetpgrp(terminal.get()) != ::getpgrp()) return nullptr;
  termios settings{};
  if (::tcgetattr(terminal.get(), &settings) != 0) return nullptr;
  return std::unique_ptr<PromptTerminal>(new PromptTerminal(std::move(terminal), settings));
}

PromptTerminal::PromptTerminal(UniqueFd terminal, const termios& settings)
    : terminal_(std::move(terminal)), settings_(settings) {
  // A background group that calls tcsetpgrp gets SIGTTOU, which would stop it. The signal stays
  // ignored for the whole process until the destructor puts the previous action back.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGTTOU, &ignore, &previous_terminal_output_);
}

PromptTerminal::~PromptTerminal() { ::sigaction(SIGTTOU, &previous_terminal_output_, nullptr); }

void PromptTerminal::take_back(pid_t prompt, bool restore) const {
  // A holder that is neither the prompt nor this group keeps both the terminal and its settings.
  const pid_t holder = ::tcgetpgrp(terminal_.get());
  if (holder == prompt)
    (void)::tcsetpgrp(terminal_.get(), ::getpgrp());
  else if (holder != ::getpgrp())
    return;
  if (restore) (void)::tcsetattr(terminal_.get(), TCSAFLUSH, &settings_);
}

void PromptTerminal::take_back_from_a_prompt_that_never_ran() const {
  const pid_t holder = ::tcgetpgrp(terminal_.get());
  // Signal 0 only probes: ESRCH means the holding group has no process left. The check for above 0
  // keeps a failed tcgetpgrp, -1, from probing process 1.
  if (holder > 0 && holder != ::getpgrp() && ::kill(-holder, 0) != 0 && errno == ESRCH)
    (void)::tcsetpgrp(terminal_.get(), ::getpgrp());
}

bool PromptTerminal::session_ended() const {
  // No events are asked for, since poll reports POLLHUP regardless.
  pollfd state{terminal_.get(), 0, 0};
  if (::poll(&state, 1, 0) == 1 && (state.revents & POLLHUP) != 0) return true;
  // The session's leader ended while the terminal lives: the kernel took the terminal from the
  // session, which it is no longer the controlling terminal of.
  return ::tcgetpgrp(terminal_.get()) < 0 && errno == ENOTTY;
}

}  // namespace nuvari
