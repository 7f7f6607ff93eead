/*
 * Stands in for a real elevator in tests: run() starts nothing, stores its arguments and input at
 * the same index of two lists, and returns the one outcome fixed at construction.
 */
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/elevator.h"

namespace nuvari::testing {

// Ends every run as scripted and keeps what each run was given.
class ScriptedElevator final : public Elevator {
 public:
  explicit ScriptedElevator(ElevatedOutcome outcome = {ElevatedOutcome::Kind::kExited, 0})
      : outcome_(outcome) {}

  ElevatedOutcome run(const std::vector<std::string>& arguments, std::string_view input) override {
    arguments_.push_back(arguments);
    // Copied into a string, since the view need not outlive the call.
    inputs_.emplace_back(input);
    return outcome_;
  }

  const std::vector<std::string>& inputs() const { return inputs_; }
  const std::vector<std::vector<std::string>>& arguments() const { return arguments_; }

 private:
  ElevatedOutcome outcome_;
  std::vector<std::vector<std::string>> arguments_;
  std::vector<std::string> inputs_;
};

}  // namespace nuvari::testing
