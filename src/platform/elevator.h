#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace nuvari {

// How a run of the privileged helper ended.
struct ElevatedOutcome {
  enum class Kind {
    kExited,        // the helper ran; `code` is its exit status
    kCancelled,     // the user dismissed the administrator's prompt
    kLaunchFailed,  // the prompt could not run, or the user may not authorise; `code` says why
    kNoResult,      // the run's end could not be learnt; `code` is the error or the signal
  };
  Kind kind = Kind::kNoResult;
  std::uint32_t code = 0;

  friend bool operator==(const ElevatedOutcome&, const ElevatedOutcome&) = default;
};

// Runs the one helper that writes as an administrator. The data goes only to the helper's standard
// input; the command line carries only what the administrator approves, since the prompt shows it.
class Elevator {
 public:
  virtual ~Elevator() = default;

  // Starts the helper with `arguments` after its path and `input` on its standard input, and waits
  // for it without a time limit; the application's end closes the prompt and ends the wait with no
  // result.
  virtual ElevatedOutcome run(const std::vector<std::string>& arguments,
                              std::string_view input) = 0;
};

// Where the package installs the helper that writes GitHub Copilot's managed settings.
inline constexpr std::string_view kCopilotSettingsHelper =
    "/opt/nuvari/libexec/install-copilot-managed-settings";

// pkexec (by its absolute path) running the installed helper. In builds with test hooks whose test
// configuration scripts an elevation outcome, that outcome instead, without running anything.
std::unique_ptr<Elevator> make_elevator();

// Runs `command` (an absolute program path and its arguments) followed by each run's arguments,
// mapping its exit status as pkexec's: 126 cancelled, 127 a launch failure. The pkexec elevator is
// this with {"/usr/bin/pkexec", helper}; tests run the helper itself with it.
std::unique_ptr<Elevator> make_command_elevator(std::vector<std::string> command);

}  // namespace nuvari
