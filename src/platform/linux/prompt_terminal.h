#pragma once

#include <signal.h>
#include <sys/types.h>
#include <termios.h>

#include <memory>

#include "platform/unique_fd.h"

namespace nuvari {

// The controlling terminal where the agent is its foreground job, lent to a prompt the way a shell
// lends it to a job: the prompt's group takes the foreground as it starts (ProcessGroup::
// kForeground), and the terminal is taken back with the settings it had before the prompt began.
// While it is lent, SIGTTOU is ignored in the agent: a write of the agent's to the terminal (with
// the terminal's `tostop`) or a change of its settings from what is then a background group goes
// through instead of stopping the whole agent.
class PromptTerminal {
 public:
  // The controlling terminal with its settings as they are now, where the agent's process group is
  // its foreground job; none without a controlling terminal or as a background job.
  static std::unique_ptr<PromptTerminal> of_foreground_job();
  ~PromptTerminal();
  PromptTerminal(const PromptTerminal&) = delete;
  PromptTerminal& operator=(const PromptTerminal&) = delete;

  int descriptor() const { return terminal_.get(); }

  // Takes the foreground back for the agent's group where the prompt's group `prompt` still holds
  // it. With `restore` (the prompt did not end on its own), also sets the terminal's settings back
  // as they were and drops what was typed and not read, so that a prompt's echo left off or an
  // answer typed for it never reaches the job after the agent: also where a shell gave the
  // foreground to the agent's group meanwhile (the agent stopped and then continued with `fg`),
  // since the agent reads nothing there. Where another job holds it, the terminal is left alone.
  void take_back(pid_t prompt, bool restore) const;
  // Takes the foreground back where the group holding it has no process left: a prompt's group
  // took it as the prompt started, and then its program could not be run.
  void take_back_from_a_prompt_that_never_ran() const;
  // Whether the agent's session ended while the terminal was lent: the terminal hung up, or the
  // session's leader ended and the terminal is the session's no more.
  bool session_ended() const;

 private:
  PromptTerminal(UniqueFd terminal, const termios& settings);

  UniqueFd terminal_;
  termios settings_;
  struct sigaction previous_terminal_output_ {};
};

}  // namespace nuvari
