#pragma once

#include <sys/types.h>
#include <termios.h>

#include <optional>

#include "platform/unique_fd.h"

namespace nuvari {

// The controlling terminal where the agent is its foreground job, lent to a prompt the way a shell
// lends it to a job: the prompt's group takes the foreground as it starts (ProcessGroup::
// kForeground), and the terminal is taken back with the settings it had before the prompt began.
class PromptTerminal {
 public:
  // The controlling terminal with its settings as they are now, where the agent's process group is
  // its foreground job; none without a controlling terminal or as a background job.
  static std::optional<PromptTerminal> of_foreground_job();

  int descriptor() const { return terminal_.get(); }

  // Takes the foreground back for the agent's group where the prompt's group `prompt` still holds
  // it, SIGTTOU held back meanwhile. With `restore` (the prompt did not end on its own), also sets
  // the terminal's settings back as they were and drops what was typed and not read, so that a
  // prompt's echo left off or an answer typed for it never reaches the job after the agent.
  void take_back(pid_t prompt, bool restore) const;

 private:
  PromptTerminal(UniqueFd terminal, const termios& settings)
      : terminal_(std::move(terminal)), settings_(settings) {}

  UniqueFd terminal_;
  termios settings_;
};

}  // namespace nuvari
