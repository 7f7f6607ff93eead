#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <fstream>
#include <mutex>

#include "platform/child_spawn.h"
#include "platform/elevator.h"
#include "platform/linux/prompt_terminal.h"
#include "platform/processes.h"
#include "support/long_wait.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

constexpr const char* kPkexec = "/usr/bin/pkexec";
// pkexec's own exit statuses: the prompt was dismissed; not authorised, or pkexec itself failed.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecRefused = 127;
// How often a wait for the helper looks at the application's end, and how long the end waits for
// a prompt to close: well within the 3 s that the application's end takes at most.
constexpr auto kWaitStep = std::chrono::milliseconds(100);
constexpr auto kCloseLimit = std::chrono::milliseconds(1000);

ElevatedOutcome launch_failed(int error) {
  return {ElevatedOutcome::Kind::kLaunchFailed, static_cast<std::uint32_t>(error)};
}

// Writes all of `bytes` to a pipe whose reader may already be gone: SIGPIPE is held back for this
// thread, and one raised here is taken before the mask is restored, so the process lives on
// whatever its disposition.
void write_to_pipe(int fd, std::string_view bytes) {
  sigset_t pipe_signal;
  sigset_t previous;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  bool broken = false;
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      broken = errno == EPIPE;
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  if (broken && !was_pending) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &now) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

class CommandElevator final : public Elevator {
 public:
  explicit CommandElevator(std::vector<std::string> command) : command_(std::move(command)) {}

  ElevatedOutcome run(const std::vector<std::string>& arguments, std::string_view input) override {
    std::vector<std::string> run_arguments(command_.begin() + 1, command_.end());
    run_arguments.insert(run_arguments.end(), arguments.begin(), arguments.end());
    // The helper and pkexec talk to the user through the prompt, never through our streams. Where
    // no graphical authentication agent answers (a terminal over SSH), pkexec's own text agent asks
    // on the controlling terminal: where the agent is the terminal's foreground job, pkexec runs as
    // a job of its own in the foreground, so that it may set the terminal up and a Ctrl+C there
    // reaches it alone. Elsewhere (a background job, no terminal) its first change of the terminal
    // would stop it and, in the agent's group, the agent with it: it runs in a session of its own
    // with no terminal, and asks through the desktop's agent or fails at once.
    // One prompt at a time: two would take the terminal's foreground from each other. A run that
    // waited for the prompt while the application's end began starts none: pkexec may authorise
    // at once (an authorisation it keeps), and a write the user left behind would be made during
    // the quit.
    static std::mutex one_prompt;
    const std::lock_guard prompt_lock(one_prompt);
    if (application_end().tripped()) return {ElevatedOutcome::Kind::kCancelled, 0};
    const auto terminal = PromptTerminal::of_foreground_job();
    auto child = spawn_child({command_.front(), std::move(run_arguments), environment_with({}),
                              StreamPlan::pipe(), StreamPlan::null(), StreamPlan::null(), -1,
                              terminal ? ProcessGroup::kForeground : ProcessGroup::kOwnSession,
                              terminal ? terminal->descriptor() : -1});
    if (!child) {
      if (terminal) terminal->take_back_from_a_prompt_that_never_ran();
      return launch_failed(child.error().value());
    }
    write_to_pipe(child->input.get(), input);
    child->input.reset();
    const auto ended = wait_for(child->pid);
    if (terminal) {
      terminal->take_back(child->pid, !ended.on_its_own);
      // Our session's end (the terminal hung up, or the session's leader ended while it lives)
      // reaches, where no shell with job control passes it on to its jobs, the foreground job
      // alone: the kernel signals the prompt's group. It marks the terminal hung up, or takes it
      // from the session, before it signals, so a SIGHUP that reached pkexec while the session
      // lives was sent to pkexec alone, and ends the run as any other signal does.
      if (terminal->session_ended()) ::kill(0, SIGHUP);
    }
    return ended.outcome;
  }

 private:
  struct Ended {
    ElevatedOutcome outcome;
    // pkexec exited: it left the terminal as its text agent set it back.
    bool on_its_own = false;
  };

  // Waits for the helper, or for the application's end: then the prompt is closed (pkexec ends on
  // SIGTERM while it asks) and the run has no result. A prompt ended by SIGINT or SIGQUIT was
  // dismissed with the terminal's Ctrl+C or Ctrl+\: the helper blocks both as its first step, so
  // either ends pkexec only before the helper runs, with nothing written. One that the terminal's
  // Ctrl+Z stopped holds the terminal, which no shell takes back meanwhile: it goes on at once (its
  // group is in our session, so SIGCONT reaches it also once pkexec is root). One stopped for a use
  // of the terminal from the background has lost the terminal, and would stop again at once: it is
  // closed.
  static Ended wait_for(pid_t pid) {
    int status = 0;
    while (true) {
      const pid_t ended = ::waitpid(pid, &status, WNOHANG | WUNTRACED);
      if (ended == pid && WIFSTOPPED(status)) {
        const int stop = WSTOPSIG(status);
        if (stop == SIGTTOU || stop == SIGTTIN) return {abandon(pid)};
        if (stop == SIGTSTP) ::kill(-pid, SIGCONT);
        continue;
      }
      if (ended == pid) break;
      if (ended < 0 && errno != EINTR)
        return {{ElevatedOutcome::Kind::kNoResult, static_cast<std::uint32_t>(errno)}};
      if (ended == 0 && application_end().wait_for(kWaitStep)) return {abandon(pid)};
    }
    if (WIFSIGNALED(status) && (WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGQUIT))
      return {{ElevatedOutcome::Kind::kCancelled, 0}};
    if (WIFSIGNALED(status))
      return {{ElevatedOutcome::Kind::kNoResult, static_cast<std::uint32_t>(WTERMSIG(status))}};
    const int code = WEXITSTATUS(status);
    if (code == kPkexecDismissed) return {{ElevatedOutcome::Kind::kCancelled, 0}, true};
    if (code == kPkexecRefused) return {launch_failed(code), true};
    return {{ElevatedOutcome::Kind::kExited, static_cast<std::uint32_t>(code)}, true};
  }

  // Closes the prompt: pkexec and what it started (polkit-agent-helper-1). Each is signalled on its
  // own, since pkexec's group holds no other of ours to signal and one it started may have left it:
  // first SIGSTOP, pkexec's before its children are listed, since a process with a stop pending
  // starts no other; then SIGTERM and SIGCONT to each, so that a stopped one takes its SIGTERM too,
  // and SIGKILL to what has not ended after half the close's limit. pkexec is reaped, and what it
  // started is waited for, within the close's limit; those are reaped by whoever inherits them.
  // pkexec may be signalled while it asks: until it is authorised its real account is the user's.
  // Then it becomes root wholly before it runs the helper, our signals are refused, and the helper
  // finishes its short write on its own, nobody waiting for it.
  static ElevatedOutcome abandon(pid_t pid) {
    const auto prompt = stop_with_what_it_started(pid);
    signal_each(prompt, SIGTERM);
    signal_each(prompt, SIGCONT);
    const auto now = std::chrono::steady_clock::now();
    if (!each_ends_by(prompt, now + kCloseLimit / 2)) {
      signal_each(prompt, SIGKILL);
      (void)each_ends_by(prompt, now + kCloseLimit);
    }
    (void)::waitpid(pid, nullptr, WNOHANG);
    return {ElevatedOutcome::Kind::kNoResult, static_cast<std::uint32_t>(ECANCELED)};
  }

  static void signal_each(const std::vector<UniqueFd>& processes, int signal) {
    for (const auto& process : processes)
      ::syscall(SYS_pidfd_send_signal, process.get(), signal, nullptr, 0);
  }

  // pidfds of `pid` and of every process it started, each one stopped before its own children are
  // listed; a process that refuses our signal is left out, with what it started.
  static std::vector<UniqueFd> stop_with_what_it_started(pid_t pid) {
    std::vector<pid_t> found{pid};
    std::vector<UniqueFd> stopped;
    for (std::size_t next = 0; next < found.size(); ++next) {
      UniqueFd process(static_cast<int>(::syscall(SYS_pidfd_open, found[next], 0)));
      if (!process || ::syscall(SYS_pidfd_send_signal, process.get(), SIGSTOP, nullptr, 0) != 0)
        continue;
      stopped.push_back(std::move(process));
      for (const pid_t child : child_processes(found[next])) found.push_back(child);
    }
    return stopped;
  }

  std::vector<std::string> command_;
};

class ScriptedElevator final : public Elevator {
 public:
  explicit ScriptedElevator(TestConfig::ScriptedElevation script) : script_(std::move(script)) {}

  ElevatedOutcome run(const std::vector<std::string>& arguments, std::string_view input) override {
    if (script_.input_file) std::ofstream(*script_.input_file, std::ios::binary) << input;
    if (script_.arguments_file) {
      std::ofstream file(*script_.arguments_file, std::ios::binary);
      for (const auto& argument : arguments) file << argument << '\n';
    }
    if (script_.result == "exited") return {ElevatedOutcome::Kind::kExited, script_.code};
    if (script_.result == "cancelled") return {ElevatedOutcome::Kind::kCancelled, script_.code};
    if (script_.result == "launchFailed")
      return {ElevatedOutcome::Kind::kLaunchFailed, script_.code};
    return {ElevatedOutcome::Kind::kNoResult, script_.code};
  }

 private:
  TestConfig::ScriptedElevation script_;
};

}  // namespace

std::unique_ptr<Elevator> make_elevator() {
  if (const auto& script = test_config().elevation)
    return std::make_unique<ScriptedElevator>(*script);
  if (const auto& command = test_config().elevation_command) return make_command_elevator(*command);
  return make_command_elevator({kPkexec, std::string(kCopilotSettingsHelper)});
}

std::unique_ptr<Elevator> make_command_elevator(std::vector<std::string> command) {
  return std::make_unique<CommandElevator>(std::move(command));
}

}  // namespace nuvari
