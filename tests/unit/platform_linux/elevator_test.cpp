#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/elevator.h"
#include "platform/processes.h"
#include "platform/testing/file_text.h"
#include "platform/testing/inheritable_connection.h"
#include "platform/testing/other_account.h"
#include "platform/testing/process_group.h"
#include "platform/testing/start_state.h"
#include "platform/testing/temp_folder.h"
#include "platform/testing/test_config_scope.h"
#include "platform/unique_fd.h"
#include "support/long_wait.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;
using Kind = ElevatedOutcome::Kind;

TEST(CommandElevator, PassesTheInputOnStandardInputAndMapsTheExitStatus) {
  testing::TempFolder root;
  const auto received = root.path() / "received";
  struct Case {
    const char* exit;
    ElevatedOutcome outcome;
  };
  const Case cases[] = {
      {"exit 0", {Kind::kExited, 0}},       {"exit 3", {Kind::kExited, 3}},
      {"exit 126", {Kind::kCancelled, 0}},  {"exit 127", {Kind::kLaunchFailed, 127}},
      {"kill -9 $$", {Kind::kNoResult, 9}},
  };
  for (const auto& c : cases) {
    fs::remove(received);
    auto elevator =
        make_command_elevator({"/bin/sh", "-c", "cat > \"$0\"; " + std::string(c.exit), received});
    EXPECT_EQ(elevator->run({}, "{\"a\": \"日本語\"}\n"), c.outcome) << c.exit;
    EXPECT_EQ(read_whole_file(received), "{\"a\": \"日本語\"}\n") << c.exit;
  }
}

// The helper started while a connection of this process's is open, its sockets without
// close-on-exec (as Debian 12's libcurl opens them on another thread), holds only its standard
// streams. (The last number listed, 3, is ls's own: the folder it reads.)
TEST(CommandElevator, TheHelperHoldsOnlyItsStandardStreamsWhileAConnectionIsOpen) {
  testing::TempFolder root;
  const auto listing = root.path() / "listing";
  const testing::InheritableConnection connection;
  auto elevator =
      make_command_elevator({"/bin/sh", "-c", "exec ls /proc/self/fd > \"$0\"", listing});
  EXPECT_EQ(elevator->run({}, ""), (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(listing), "0\n1\n2\n3\n");
}

// Runs `action` in a child process that leads a session of its own with no controlling terminal,
// as the agent started from the desktop does; its exit status, or -1 where a signal ended it.
int in_a_session_without_a_terminal(const std::function<int()>& action) {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(::setsid() < 0 ? 3 : action());
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// pkexec starts with every signal at its default action (not the agent's ignored SIGPIPE, which
// would leave the prompt and the helper writing into a closed pipe) and an empty mask. An agent
// with no terminal starts it in a session of its own. `account` is the command that runs the
// helper as another account, or none.
std::string start_state_of_helper(std::vector<std::string> account) {
  const testing::StartStateReport report;
  account.emplace_back(NUVARI_START_STATE_REPORTER);
  const int ran = in_a_session_without_a_terminal([&] {
    return make_command_elevator(account)->run({}, "") == ElevatedOutcome{Kind::kExited, 0} ? 0 : 1;
  });
  EXPECT_EQ(ran, 0);
  return report.read();
}

TEST(CommandElevator, TheHelperStartsWithDefaultSignalsAnEmptyMaskInASessionOfItsOwn) {
  EXPECT_EQ(start_state_of_helper({}), testing::kDefaultStartStateInItsOwnSession);
}

// As pkexec's helper runs as another account: the state reaches the program across the change.
TEST(CommandElevator, AHelperOfAnotherAccountStartsAsAnyOther) {
  if (!testing::can_act_as_other_account()) GTEST_SKIP() << "needs root: acts as another account";
  EXPECT_EQ(start_state_of_helper(
                {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}),
            testing::kDefaultStartStateInItsOwnSession);
}

// Runs a prompt that starts a program of its own (`prefix` first), ends the application while it
// stands open, and exits saying what became of the run and of that program.
[[noreturn]] void end_the_application_during_a_prompt(const std::string& prefix) {
  testing::TempFolder root;
  const auto started = root.path() / "started";
  if (::mkfifo(started.c_str(), 0600) != 0) std::exit(2);
  auto elevator = make_command_elevator(
      {"/bin/sh", "-c", prefix + "sleep 300 & echo $! > \"$0\"; wait", started.string()});
  auto run = std::async(std::launch::async, [&] { return elevator->run({}, ""); });
  // Opening the pipe waits for the prompt to name what it started.
  const pid_t agent = std::stoi(read_whole_file(started));
  const UniqueFd watched(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
  application_end().trip();
  const ElevatedOutcome outcome = run.get();
  pollfd ended{watched.get(), POLLIN, 0};
  const bool gone = ::poll(&ended, 1, 10'000) == 1;
  if (!gone) ::syscall(SYS_pidfd_send_signal, watched.get(), SIGKILL, nullptr, 0);
  std::fprintf(stderr, "no result: %s; what the prompt started: %s\n",
               outcome == ElevatedOutcome{Kind::kNoResult, ECANCELED} ? "yes" : "no",
               gone ? "ended" : "ran on");
  std::exit(0);
}

// The application's end closes the prompt, and with it what the prompt started (pkexec starts
// polkit-agent-helper-1 where its own text agent asks), also where both ignore SIGTERM; the run has
// no result. The end is the whole process's and stays tripped: each run is in a child process of
// its own.
TEST(CommandElevator, TheApplicationsEndClosesThePromptWithWhatItStarted) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const std::string prefix : {"", "trap '' TERM; "}) {
    EXPECT_EXIT(end_the_application_during_a_prompt(prefix), ::testing::ExitedWithCode(0),
                "no result: yes; what the prompt started: ended")
        << prefix;
  }
}

// pkexec where no graphical authentication agent answers (a terminal over SSH): its text agent asks
// on the controlling terminal with the echo off and reads the answer there, while pkexec has
// started a program beside it (polkit-agent-helper-1, which checks the password). The stand-in asks
// in the program it starts, so that both must share the terminal's foreground job and end with the
// application; without a controlling terminal it fails at once, as pkexec does with no agent to
// ask through. That program writes its parent's pid and its own to `pids` before it asks, and the
// answer it read to `answer`. The stand-in pkexec runs on a copy of the shell of its own, which the
// kernel opens once each time it starts pkexec, before the start returns to the agent, and closes
// once that pkexec has ended: the opens count the starts, also of a pkexec closed before it ran a
// line. (inotify merges an event into an unread one just like it before it: the close between two
// starts one after the other keeps their opens apart.)
class TextPrompt {
 public:
  // `at_the_input_end`: what the text agent does where its read finds the terminal's input ended
  // (a hang-up), in place of going on with an empty answer.
  explicit TextPrompt(const std::string& at_the_input_end = "") {
    fs::copy_file("/bin/sh", shell_);
    fs::permissions(shell_, fs::perms::owner_all);
    starts_ = UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!starts_ ||
        ::inotify_add_watch(starts_.get(), shell_.c_str(), IN_OPEN | IN_CLOSE_NOWRITE) < 0)
      throw std::system_error(errno, std::generic_category(), "inotify");
    write_program(text_agent_,
                  "#!/bin/sh\n"
                  "echo \"$PPID $$\" > \"$1\"\n"
                  "if ! (exec </dev/tty) 2>/dev/null; then exit 127; fi\n"
                  "exec </dev/tty >/dev/tty\n"
                  "stty -echo\n"
                  "printf 'Password: '\n"
                  "IFS= read -r answer" +
                      (at_the_input_end.empty() ? "" : " || " + at_the_input_end) +
                      "\n"
                      "stty echo\n"
                      "echo\n"
                      "printf '%s\\n' \"$answer\" > \"$2\"\n");
    write_program(pkexec_,
                  "#!" + shell_.string() + "\n\"" + text_agent_.string() + "\" \"$@\"\nexit $?\n");
  }

  std::unique_ptr<Elevator> elevator() const {
    return make_command_elevator({pkexec_.string(), pids_.string(), answer_.string()});
  }
  std::string answer() const { return read_whole_file(answer_); }
  // How many times pkexec has started since the last call.
  int starts() const {
    int count = 0;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(starts_.get(), events, sizeof events)) > 0;) {
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(events + at);
        count += (event->mask & IN_OPEN) != 0 ? 1 : 0;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }
  // pidfds of the stand-in pkexec and of its text agent, once the agent has named them.
  std::vector<UniqueFd> processes() const {
    std::istringstream named(read_whole_file(pids_));
    std::vector<UniqueFd> opened;
    for (pid_t pid = 0; named >> pid;)
      opened.emplace_back(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    return opened;
  }

 private:
  static void write_program(const fs::path& path, const std::string& text) {
    std::ofstream(path) << text;
    fs::permissions(path, fs::perms::owner_all);
  }

  testing::TempFolder root_;
  fs::path shell_ = root_.path() / "shell";
  UniqueFd starts_;
  fs::path pkexec_ = root_.path() / "pkexec";
  fs::path text_agent_ = root_.path() / "text-agent";
  fs::path pids_ = root_.path() / "pids";
  fs::path answer_ = root_.path() / "answer";
};

// Whether the process of `pidfd` (none: gone before it was opened) ends within `limit`.
bool ends_within(const UniqueFd& pidfd, std::chrono::milliseconds limit) {
  return !pidfd || testing::ends_by(pidfd.get(), std::chrono::steady_clock::now() + limit);
}

void kill_process(const UniqueFd& pidfd) {
  if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGCONT, nullptr, 0);
  if (pidfd) ::syscall(SYS_pidfd_send_signal, pidfd.get(), SIGKILL, nullptr, 0);
}

std::string outcome_text(const ElevatedOutcome& outcome) {
  if (outcome == ElevatedOutcome{Kind::kNoResult, ECANCELED}) return "no result";
  if (outcome == ElevatedOutcome{Kind::kCancelled, 0}) return "cancelled";
  return "kind " + std::to_string(static_cast<int>(outcome.kind)) + " code " +
         std::to_string(outcome.code);
}

// What the person at the terminal does once the prompt asks.
enum class AtThePrompt {
  kAnswer,           // types the answer
  kSuspend,          // types Ctrl+Z, then the answer
  kInterrupt,        // types Ctrl+C
  kQuit,             // types Ctrl+\ (the quit key)
  kEnd,              // types part of an answer, and the application ends meanwhile
  kEndWithOneAfter,  // nothing: the application ends while another run waits for the prompt
  kTwoAtOnce,        // answers each of two prompts that the agent needs at once
  kWriteMeanwhile,   // answers once the agent has written to the terminal, which has `tostop`
  kStopAndGoOn,      // answers once the agent was stopped (`kill -STOP`) and then went on (`fg`)
};

// Whether the agent runs as a shell's job for `at_the_prompt`, rather than as the first process of
// the terminal's session (`ssh -t host agent`), whose group is orphaned: the kernel drops the
// terminal's stop signals to such a group, so a row about a stop must run the agent as a job.
bool as_a_shells_job(AtThePrompt at_the_prompt) {
  return at_the_prompt == AtThePrompt::kSuspend || at_the_prompt == AtThePrompt::kWriteMeanwhile ||
         at_the_prompt == AtThePrompt::kStopAndGoOn;
}

// Where the agent tells the terminal's side what it has done, one byte at each step.
struct Steps {
  UniqueFd read;
  UniqueFd write;
};

Steps steps_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// Whether a byte comes on `fd` within a bound that only keeps a failing test from hanging.
bool step_comes(int fd) {
  pollfd readable{fd, POLLIN, 0};
  char byte = 0;
  return ::poll(&readable, 1, 30'000) == 1 && ::read(fd, &byte, 1) == 1;
}

volatile std::sig_atomic_t g_interrupted = 0;

// What the agent's end signals (end_signals.h) would take as the application's end.
void on_interrupt(int) { g_interrupted = 1; }

// Gives the terminal's foreground to the group `group`, as a shell does from the background: with
// SIGTTOU held back, which the change would otherwise raise.
void give_the_terminal_to(pid_t group) {
  sigset_t terminal_output;
  sigemptyset(&terminal_output);
  sigaddset(&terminal_output, SIGTTOU);
  pthread_sigmask(SIG_BLOCK, &terminal_output, nullptr);
  (void)::tcsetpgrp(STDIN_FILENO, group);
  pthread_sigmask(SIG_UNBLOCK, &terminal_output, nullptr);
}

// Waits for `job` as a shell waits for a job it started, stopped or ended: where it stops, reports
// that to `report` and ends it. Then exits.
[[noreturn]] void wait_as_a_shell_for(pid_t job, const fs::path& report) {
  int status = 0;
  while (::waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  if (WIFSTOPPED(status)) {
    std::ofstream(report) << "the agent stopped";
    ::kill(-job, SIGKILL);
  }
  ::_exit(0);
}

// A shell whose job is stopped from elsewhere (`kill -STOP` of the agent) once a byte comes on
// `stop_request`: it takes the terminal back while the job is stopped, as a shell does, then gives
// it to the job again and continues the job's group, as `fg` does, and says so on `gone_on`. Then
// it waits for the job as wait_as_a_shell_for does.
[[noreturn]] void stop_and_go_on_as_a_shell(pid_t job, const fs::path& report, int stop_request,
                                            int gone_on) {
  char byte = 0;
  if (::read(stop_request, &byte, 1) == 1 && ::kill(job, SIGSTOP) == 0) {
    int status = 0;
    while (::waitpid(job, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (!WIFSTOPPED(status)) ::_exit(0);
    give_the_terminal_to(::getpgrp());
    give_the_terminal_to(job);
    ::kill(-job, SIGCONT);
    (void)::write(gone_on, "g", 1);
  }
  wait_as_a_shell_for(job, report);
}

// Goes on as a job of its own in the terminal's foreground, the way a shell starts one, its parent
// waiting for it as a shell does and reporting to `report` where it stops; with kStopAndGoOn, the
// shell stops and continues it as stop_and_go_on_as_a_shell does. Unlike the group of the session's
// first process, a job's group is not orphaned: the terminal stops it (SIGTTOU) for a use from the
// background, where it refuses an orphan's (EIO).
void go_on_as_a_shells_job(const fs::path& report, AtThePrompt at_the_prompt, int stop_request,
                           int gone_on) {
  const pid_t job = ::fork();
  if (job != 0 && at_the_prompt == AtThePrompt::kStopAndGoOn)
    stop_and_go_on_as_a_shell(job, report, stop_request, gone_on);
  if (job != 0) wait_as_a_shell_for(job, report);
  ::setpgid(0, 0);
  give_the_terminal_to(::getpgrp());
}

// Whether the terminal echoes, and how many bytes were typed there and not read.
std::string echo_and_unread() {
  termios settings{};
  (void)::tcgetattr(STDIN_FILENO, &settings);
  int unread = -1;
  (void)::ioctl(STDIN_FILENO, FIONREAD, &unread);
  return std::string("echo: ") + ((settings.c_lflag & ECHO) != 0 ? "on" : "off") +
         "; unread: " + std::to_string(unread);
}

// The agent on a terminal, its process the foreground job of the terminal's session (as in a
// shell): it runs `prompt` and writes what became of it to `report`, and whether a Ctrl+C reached
// the agent itself and whether the terminal is the agent's again. With kEnd, the application ends
// once a byte comes on `end_request`; then the report also says whether the agent has a child left
// unreaped and what became of the text agent, whether the terminal echoes, and which line a program
// reading the terminal after the agent (the shell) reads once the person presses Enter (asked for
// on `ready`). With kStopAndGoOn, it says whether the terminal echoes and what is left unread there
// once the prompt has ended.
[[noreturn]] void run_as_the_agent_on_a_terminal(const TextPrompt& prompt, const fs::path& report,
                                                 AtThePrompt at_the_prompt, int end_request,
                                                 int ready) {
  std::signal(SIGINT, on_interrupt);
  // pkexec, a set-user-ID program, leaves no core file where Ctrl+\ ends it; nor does its stand-in.
  const rlimit no_core{0, 0};
  (void)::setrlimit(RLIMIT_CORE, &no_core);
  if (as_a_shells_job(at_the_prompt))
    go_on_as_a_shells_job(report, at_the_prompt, end_request, ready);
  const auto elevator = prompt.elevator();
  std::string text;
  if (at_the_prompt == AtThePrompt::kTwoAtOnce) {
    auto first = std::async(std::launch::async, [&] { return elevator->run({}, ""); });
    auto second = std::async(std::launch::async, [&] { return elevator->run({}, ""); });
    text = outcome_text(first.get()) + ", " + outcome_text(second.get());
  } else if (at_the_prompt == AtThePrompt::kWriteMeanwhile) {
    termios settings{};
    (void)::tcgetattr(STDOUT_FILENO, &settings);
    settings.c_lflag |= TOSTOP;
    (void)::tcsetattr(STDOUT_FILENO, TCSANOW, &settings);
    auto run = std::async(std::launch::async, [&] { return elevator->run({}, ""); });
    char byte = 0;
    (void)::read(end_request, &byte, 1);
    (void)::write(STDOUT_FILENO, "meanwhile\r\n", 11);
    (void)::write(ready, "r", 1);
    text = outcome_text(run.get());
  } else if (at_the_prompt == AtThePrompt::kEndWithOneAfter) {
    // Whether the second run already waits for the first's prompt when the end comes or gets
    // there after it, it starts none.
    auto first = std::async(std::launch::async, [&] { return elevator->run({}, ""); });
    char byte = 0;
    (void)::read(end_request, &byte, 1);
    auto second = std::async(std::launch::async, [&] { return elevator->run({}, ""); });
    application_end().trip();
    text = outcome_text(first.get()) + ", " + outcome_text(second.get());
  } else if (at_the_prompt == AtThePrompt::kStopAndGoOn) {
    text = outcome_text(elevator->run({}, ""));
    text += "; " + echo_and_unread();
  } else if (at_the_prompt != AtThePrompt::kEnd) {
    text = outcome_text(elevator->run({}, ""));
  } else {
    auto run = std::async(std::launch::async, [&] { return elevator->run({}, ""); });
    char byte = 0;
    (void)::read(end_request, &byte, 1);
    const auto started = prompt.processes();
    application_end().trip();
    text = outcome_text(run.get());
    errno = 0;
    const bool none_left = ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
    text += std::string("; children left: ") + (none_left ? "none" : "some");
    if (started.size() == 2) {
      // SIGKILL ends even a stopped process; the bound only keeps a test from hanging.
      const bool ended = ends_within(started[1], std::chrono::seconds(10));
      text += std::string("; text agent: ") + (ended ? "ended" : "ran on or stopped");
    }
    for (const auto& process : started) kill_process(process);
    termios settings{};
    (void)::tcgetattr(STDIN_FILENO, &settings);
    text += std::string("; echo: ") + ((settings.c_lflag & ECHO) != 0 ? "on" : "off");
    (void)::write(ready, "r", 1);
    pollfd readable{STDIN_FILENO, POLLIN, 0};
    char line[256] = {};
    const ssize_t got =
        ::poll(&readable, 1, 30'000) == 1 ? ::read(STDIN_FILENO, line, sizeof line - 1) : -1;
    text +=
        "; the shell read: " + (got < 0 ? std::string("nothing") : "'" + std::string(line) + "'");
  }
  text += std::string("; agent interrupted: ") + (g_interrupted != 0 ? "yes" : "no");
  text += std::string("; terminal: ") +
          (::tcgetpgrp(STDIN_FILENO) == ::getpgrp() ? "the agent's" : "another job's");
  std::ofstream(report) << text;
  ::_exit(0);
}

// What a terminal showed and what the agent reported, for one prompt on it.
struct TerminalRun {
  bool asked = false;
  std::string report;
};

// Whether the prompt's question shows on the terminal whose master is `master` (within a bound
// that only keeps a failing test from hanging), reading into `shown` and taking what it read up to
// the question from there, so that a second call waits for the question once more.
bool question_shows(int master, std::string& shown) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto at = shown.find("Password: "); at != std::string::npos) {
      shown.erase(0, at + 1);
      return true;
    }
    pollfd readable{master, POLLIN, 0};
    if (::poll(&readable, 1, 100) != 1) continue;
    char bytes[256];
    const ssize_t got = ::read(master, bytes, sizeof bytes);
    if (got <= 0) break;
    shown.append(bytes, static_cast<std::size_t>(got));
  }
  return false;
}

// Starts the agent on a new pseudo-terminal and, once the prompt shows its question there (within
// a bound that only keeps a failing test from hanging), does `at_the_prompt` there.
TerminalRun prompt_on_a_terminal(const TextPrompt& prompt, AtThePrompt at_the_prompt) {
  testing::TempFolder root;
  const auto report = root.path() / "report";
  const Steps end = steps_pipe();
  const Steps ready = steps_pipe();
  if (!end.read || !ready.read) return {};
  int master_fd = -1;
  const pid_t agent = ::forkpty(&master_fd, nullptr, nullptr, nullptr);
  if (agent == 0)
    run_as_the_agent_on_a_terminal(prompt, report, at_the_prompt, end.read.get(),
                                   ready.write.get());
  const UniqueFd master(master_fd);
  const UniqueFd agent_fd(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
  TerminalRun run;
  std::string shown;
  // Whether the prompt shows its question once more.
  const auto asks = [&] { return question_shows(master.get(), shown); };
  run.asked = asks();
  const auto type = [&](std::string_view keys) {
    (void)::write(master.get(), keys.data(), keys.size());
  };
  if (run.asked && at_the_prompt == AtThePrompt::kSuspend) type("\x1a");
  if (run.asked &&
      (at_the_prompt == AtThePrompt::kAnswer || at_the_prompt == AtThePrompt::kSuspend))
    type("the answer\n");
  if (run.asked && at_the_prompt == AtThePrompt::kInterrupt) type("\x03");
  if (run.asked && at_the_prompt == AtThePrompt::kQuit) type("\x1c");
  if (run.asked && at_the_prompt == AtThePrompt::kEndWithOneAfter)
    (void)::write(end.write.get(), "e", 1);
  if (run.asked && at_the_prompt == AtThePrompt::kTwoAtOnce) {
    type("the answer\n");
    if (asks()) type("the answer\n");
  }
  if (run.asked && (at_the_prompt == AtThePrompt::kWriteMeanwhile ||
                    at_the_prompt == AtThePrompt::kStopAndGoOn)) {
    (void)::write(end.write.get(), "e", 1);
    if (step_comes(ready.read.get())) type("the answer\n");
  }
  if (at_the_prompt == AtThePrompt::kEnd) {
    // Not a whole line yet: the prompt has not read it when the application's end comes.
    if (run.asked) type("secret");
    (void)::write(end.write.get(), "e", 1);
    if (step_comes(ready.read.get())) type("\n");
  }
  // The agent answers at once once the prompt is answered or the application ends.
  if (!ends_within(agent_fd, std::chrono::seconds(30))) {
    for (const auto& process : prompt.processes()) kill_process(process);
    kill_process(agent_fd);
  }
  while (::waitpid(agent, nullptr, 0) < 0 && errno == EINTR) {
  }
  run.report = read_whole_file(report);
  return run;
}

// What the terminal's side does at the prompt, and what the agent must report then: its outcome,
// whether a Ctrl+C reached it, and whose the terminal is afterwards; how many times pkexec started;
// and what the prompt read.
struct TerminalCase {
  const char* name;
  AtThePrompt at_the_prompt;
  const char* report;
  int starts;
  std::optional<std::string> answer;  // none: not looked at
};
void PrintTo(const TerminalCase& row, std::ostream* out) { *out << row.name; }

class TextPromptOnATerminal : public ::testing::TestWithParam<TerminalCase> {};

TEST_P(TextPromptOnATerminal, DoesWhatTheUserAsked) {
  const auto& row = GetParam();
  const TextPrompt prompt;
  const auto run = prompt_on_a_terminal(prompt, row.at_the_prompt);
  EXPECT_TRUE(run.asked) << "the question never showed on the terminal";
  EXPECT_EQ(run.report, row.report);
  EXPECT_EQ(prompt.starts(), row.starts) << "pkexec's starts";
  if (row.answer) {
    EXPECT_EQ(prompt.answer(), *row.answer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandElevator, TextPromptOnATerminal,
    ::testing::Values(
        // From a terminal, with no graphical authentication agent, pkexec's text agent asks there
        // and reads the answer: pkexec runs as the terminal's foreground job, not in a background
        // group, where its first change of the terminal's settings would stop it (SIGTTOU); the
        // terminal is the agent's again afterwards.
        TerminalCase{"AsksAndTakesTheTypedAnswer", AtThePrompt::kAnswer,
                     "kind 0 code 0; agent interrupted: no; terminal: the agent's", 1,
                     "the answer\n"},
        // A Ctrl+Z typed at the prompt, the agent a shell's job, stops the prompt's job alone,
        // which holds the terminal while the shell waits for the agent: the prompt goes on asking
        // and takes the answer typed after it, and the agent never stops (in the agent's group,
        // the whole agent would stop until `fg`, and the answer typed meanwhile would show).
        TerminalCase{"ACtrlZLeavesItAsking", AtThePrompt::kSuspend,
                     "kind 0 code 0; agent interrupted: no; terminal: the agent's", 1,
                     "the answer\n"},
        // A Ctrl+C typed at the prompt reaches the prompt's job alone: the prompt is dismissed, and
        // the agent, which takes SIGINT as the application's end, runs on with its terminal.
        TerminalCase{"ACtrlCDismissesItAndTheAgentRunsOn", AtThePrompt::kInterrupt,
                     "cancelled; agent interrupted: no; terminal: the agent's", 1, ""},
        // A Ctrl+\ dismisses it as Ctrl+C does: the helper blocks SIGQUIT as it blocks SIGINT, so
        // the signal ends pkexec only before the helper runs, with nothing written.
        TerminalCase{"ACtrlBackslashDismissesItAsCtrlCDoes", AtThePrompt::kQuit,
                     "cancelled; agent interrupted: no; terminal: the agent's", 1, ""},
        // The application ends while the text prompt waits on the terminal with its echo off, part
        // of an answer typed: pkexec and its text agent end, pkexec reaped by the agent, nothing of
        // them is left stopped, and the terminal is as it was before the prompt: echoing, and what
        // was typed for the prompt dropped, so that the shell after the agent reads none of it
        // once Enter is pressed.
        TerminalCase{"TheApplicationsEndClosesItAndGivesTheTerminalBackAsItWas", AtThePrompt::kEnd,
                     "no result; children left: none; text agent: ended; echo: on; the shell "
                     "read: '\n'; agent interrupted: no; terminal: the agent's",
                     1, ""},
        // The application ends while one run's prompt asks and another run waits for the prompt:
        // the first is closed, and the second starts no pkexec (which might authorise at once and
        // write during the quit) and counts as cancelled.
        TerminalCase{"TheApplicationsEndStartsNoPromptForARunWaitingForOne",
                     AtThePrompt::kEndWithOneAfter,
                     "no result, cancelled; agent interrupted: no; terminal: the agent's", 1, ""},
        // Two runs at once, each needing the prompt: they ask one after the other, each taking the
        // terminal in turn, and neither prompt is left stopped for a terminal the other took.
        TerminalCase{"TwoRunsAtOnceAskOneAfterTheOther", AtThePrompt::kTwoAtOnce,
                     "kind 0 code 0, kind 0 code 0; agent interrupted: no; terminal: the agent's",
                     2, std::nullopt},
        // With the terminal's `tostop`, a write of the agent's to the terminal while the prompt
        // holds it goes out, instead of stopping the whole agent until the prompt is answered.
        TerminalCase{
            "TheAgentWritesToTheTerminalWhileThePromptHoldsIt", AtThePrompt::kWriteMeanwhile,
            "kind 0 code 0; agent interrupted: no; terminal: the agent's", 1, "the answer\n"},
        // The agent, a shell's job, is stopped while the prompt asks, and the shell takes the
        // terminal; `fg` gives it to the agent's group, not to the prompt's. The prompt's read,
        // begun while it held the terminal, takes the first key typed; its next read from what is
        // now the background stops it (SIGTTIN), and it would stop again at once if continued: it
        // is closed, nothing written, and the terminal, the agent's, echoes again and keeps
        // nothing of the answer for the shell after the agent.
        TerminalCase{"APromptStoppedOnceTheAgentWentOnWithoutItIsClosed", AtThePrompt::kStopAndGoOn,
                     "no result; echo: on; unread: 0; agent interrupted: no; terminal: the agent's",
                     1, ""}),
    [](const ::testing::TestParamInfo<TerminalCase>& info) { return info.param.name; });

volatile std::sig_atomic_t g_hung_up = 0;

void on_hang_up(int) { g_hung_up = 1; }

// How the hang-up comes while the prompt asks: the terminal hangs up (its master closed: the
// session ends); the session's leader is killed while the terminal lives (the session ends: the
// kernel takes the terminal from it and signals its foreground job); or a SIGHUP is sent to the
// prompt's processes alone while the session lives.
enum class HangUp { kTerminalHangsUp, kLeaderKilled, kPromptAlone };

struct HangUpCase {
  const char* name;
  HangUp how;
  // Whether the session's leader holds the hang-up's SIGHUP until the agent has ended.
  bool leader_ends_late;
  // What the prompt's text agent does once its read finds the input ended.
  const char* prompt_at_the_input_end;
  const char* report;
};

void PrintTo(const HangUpCase& row, std::ostream* out) { *out << row.name; }

class AHangUpWhileThePromptAsks : public ::testing::TestWithParam<HangUpCase> {};

// The agent started by a shell without job control (`sh -c 'agent; echo after'`, `ssh -t host
// agent`), in the shell's group, the shell the session's leader. When the session ends while the
// prompt asks, the kernel signals SIGHUP to the session's leader and, once that has ended, to the
// terminal's foreground job alone, the prompt's. The agent passes the hang-up on to its own group,
// as the kernel would have had the agent held the terminal, and so ends with its session: whether
// the prompt ends by that SIGHUP or, first, of its own accord on the end of its input. A SIGHUP
// sent to the prompt alone while the terminal lives (`kill -HUP` of pkexec) ends the prompt and
// nothing else: the run has no result, and the agent and its shell run on.
TEST_P(AHangUpWhileThePromptAsks, ReachesTheAgentOnlyWhereTheTerminalHungUp) {
  const auto& row = GetParam();
  const TextPrompt prompt(row.prompt_at_the_input_end);
  testing::TempFolder root;
  const auto report = root.path() / "report";
  Steps done = steps_pipe();
  if (!done.read) FAIL() << "no pipe";
  int master_fd = -1;
  const pid_t shell = ::forkpty(&master_fd, nullptr, nullptr, nullptr);
  if (shell == 0) {
    sigset_t hang_up;
    sigemptyset(&hang_up);
    sigaddset(&hang_up, SIGHUP);
    if (row.leader_ends_late) ::sigprocmask(SIG_BLOCK, &hang_up, nullptr);
    const pid_t agent = ::fork();
    if (agent == 0) {
      ::sigprocmask(SIG_UNBLOCK, &hang_up, nullptr);
      std::signal(SIGHUP, on_hang_up);
      const auto outcome = prompt.elevator()->run({}, "");
      // A signal the agent sends to its own group reaches it before kill() returns: the agent's
      // process has one thread, and SIGHUP is not blocked there.
      std::ofstream(report) << outcome_text(outcome)
                            << "; hang-up reached the agent: " << (g_hung_up != 0 ? "yes" : "no");
      ::_exit(0);
    }
    done.write.reset();
    while (::waitpid(agent, nullptr, 0) < 0 && errno == EINTR) {
    }
    // A SIGHUP held until now ends the shell here.
    ::sigprocmask(SIG_UNBLOCK, &hang_up, nullptr);
    std::ofstream(report, std::ios::app) << "; the shell ran on";
    ::_exit(0);
  }
  done.write.reset();
  UniqueFd master(master_fd);
  std::string shown;
  EXPECT_TRUE(question_shows(master.get(), shown)) << "the question never showed";
  switch (row.how) {
    case HangUp::kTerminalHangsUp:
      master.reset();
      break;
    case HangUp::kLeaderKilled:
      ::kill(shell, SIGKILL);
      break;
    case HangUp::kPromptAlone:
      for (const auto& process : prompt.processes())
        ::syscall(SYS_pidfd_send_signal, process.get(), SIGHUP, nullptr, 0);
      break;
  }
  // The agent's end closes the pipe; the bound only keeps a failing test from hanging.
  pollfd ended{done.read.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 30'000), 1);
  const UniqueFd shell_fd(static_cast<int>(::syscall(SYS_pidfd_open, shell, 0)));
  if (!ends_within(shell_fd, std::chrono::seconds(30))) kill_process(shell_fd);
  while (::waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(read_whole_file(report), row.report);
  for (const auto& process : prompt.processes()) {
    EXPECT_TRUE(ends_within(process, std::chrono::seconds(10)));
    kill_process(process);
  }
}

INSTANTIATE_TEST_SUITE_P(
    CommandElevator, AHangUpWhileThePromptAsks,
    ::testing::Values(
        // The prompt waits on after its input's end: the SIGHUP that follows the leader's end
        // ends it, and the agent passes that on.
        HangUpCase{"ThePromptEndsByTheHangUp", HangUp::kTerminalHangsUp, false, "exec sleep 60",
                   "kind 3 code 1; hang-up reached the agent: yes"},
        // The session's leader killed (the OOM killer, a kill -9), the terminal alive: the kernel
        // takes the terminal from the session and signals the prompt's group alone. The agent
        // finds its session ended and passes the hang-up on, as it would have reached the agent
        // holding the terminal.
        HangUpCase{"TheLeaderIsKilledWhileTheTerminalLives", HangUp::kLeaderKilled, false,
                   "exec sleep 60", "kind 3 code 1; hang-up reached the agent: yes"},
        // The prompt ends of its own accord on its input's end before any SIGHUP reaches it: the
        // agent finds its terminal hung up and passes the hang-up on all the same.
        HangUpCase{"ThePromptEndsFirstOnItsInputsEnd", HangUp::kTerminalHangsUp, true, "",
                   "kind 0 code 0; hang-up reached the agent: yes"},
        // `kill -HUP` of the prompt alone, the terminal alive: the run has no result (the helper
        // may have been cut short), and neither the agent nor the shell after it hears of it.
        HangUpCase{"ASignalToThePromptAloneEndsItAlone", HangUp::kPromptAlone, false, "",
                   "kind 3 code 1; hang-up reached the agent: no; the shell ran on"}),
    [](const ::testing::TestParamInfo<HangUpCase>& info) { return info.param.name; });

// The agent as a background job of a shell on a terminal (started with `&`), a prompt needed: a
// change of the terminal's settings from the agent's group would stop the whole agent until `fg`.
// pkexec has no terminal there and fails at once, and nothing of the agent stops. The shell waits
// for the job as a shell does, stopped or ended.
TEST(CommandElevator, AnAgentInTheBackgroundNeverStopsForATextPrompt) {
  const TextPrompt prompt;
  testing::TempFolder root;
  const auto report = root.path() / "report";
  int master_fd = -1;
  const pid_t shell = ::forkpty(&master_fd, nullptr, nullptr, nullptr);
  if (shell == 0) {
    const pid_t job = ::fork();
    if (job == 0) {
      ::setpgid(0, 0);
      std::ofstream(report) << outcome_text(prompt.elevator()->run({}, ""));
      ::_exit(0);
    }
    ::setpgid(job, job);
    wait_as_a_shell_for(job, report);
  }
  const UniqueFd master(master_fd);
  const UniqueFd shell_fd(static_cast<int>(::syscall(SYS_pidfd_open, shell, 0)));
  if (!ends_within(shell_fd, std::chrono::seconds(30))) kill_process(shell_fd);
  while (::waitpid(shell, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(read_whole_file(report), "kind 2 code 127");
  for (const auto& process : prompt.processes())
    EXPECT_TRUE(ends_within(process, std::chrono::seconds(10)));
}

// What the administrator's prompt shows: each run's arguments follow the command's own, each one
// argument however it is spelt, and the input stays off the command line.
TEST(CommandElevator, AppendsEachRunsArgumentsToTheCommand) {
  testing::TempFolder root;
  const auto received = root.path() / "received";
  auto elevator =
      make_command_elevator({"/bin/sh", "-c", "printf '%s\\n' \"$@\" > \"$0\"", received, "fixed"});
  EXPECT_EQ(elevator->run({"https://otel.example.com", "a b;$(x)"}, "input"),
            (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(received), "fixed\nhttps://otel.example.com\na b;$(x)\n");
  EXPECT_EQ(elevator->run({}, "input"), (ElevatedOutcome{Kind::kExited, 0}));
  EXPECT_EQ(read_whole_file(received), "fixed\n");
}

TEST(CommandElevator, AProgramThatCannotStartIsALaunchFailure) {
  EXPECT_EQ(make_command_elevator({"/nonexistent/pkexec", "helper"})->run({}, "x"),
            (ElevatedOutcome{Kind::kLaunchFailed, ENOENT}));
}

// From a terminal, the prompt's group takes the foreground as its program starts; where the
// program cannot be run, the terminal is the agent's again, not a group with nothing left in it.
TEST(CommandElevator, AProgramThatCannotStartOnATerminalLeavesItTheAgents) {
  testing::TempFolder root;
  const auto report = root.path() / "report";
  int master_fd = -1;
  const pid_t agent = ::forkpty(&master_fd, nullptr, nullptr, nullptr);
  if (agent == 0) {
    const auto outcome = make_command_elevator({"/nonexistent/pkexec", "helper"})->run({}, "x");
    std::ofstream(report) << outcome_text(outcome) << "; terminal: "
                          << (::tcgetpgrp(STDIN_FILENO) == ::getpgrp() ? "the agent's"
                                                                       : "another job's");
    ::_exit(0);
  }
  const UniqueFd master(master_fd);
  const UniqueFd agent_fd(static_cast<int>(::syscall(SYS_pidfd_open, agent, 0)));
  if (!ends_within(agent_fd, std::chrono::seconds(30))) kill_process(agent_fd);
  while (::waitpid(agent, nullptr, 0) < 0 && errno == EINTR) {
  }
  EXPECT_EQ(read_whole_file(report), "kind 2 code 2; terminal: the agent's");
}

TEST(CommandElevator, AHelperThatReadsNothingDoesNotEndTheCaller) {
  // More than a pipe holds, to a child that is already gone: the write fails instead of raising
  // SIGPIPE in the caller.
  const std::string input(1 << 20, 'x');
  EXPECT_EQ(make_command_elevator({"/bin/sh", "-c", "exit 4"})->run({}, input),
            (ElevatedOutcome{Kind::kExited, 4}));
}

// Test builds take the outcome from the test configuration and run nothing.
TEST(ScriptedElevation, TheTestConfigurationDecidesTheOutcome) {
#ifndef NUVARI_TEST_HOOKS
  GTEST_SKIP() << "only builds with test hooks read the test configuration";
#endif
  testing::TempFolder root;
  const auto input = root.path() / "input";
  const auto arguments = root.path() / "arguments";
  testing::TestConfigScope config(nlohmann::json{{"elevation",
                                                  {{"result", "launchFailed"},
                                                   {"code", 127},
                                                   {"inputFile", input.string()},
                                                   {"argumentsFile", arguments.string()}}}}
                                      .dump());
  EXPECT_EQ(make_elevator()->run({"https://otel.example.com"}, "{\"telemetry\": {}}\n"),
            (ElevatedOutcome{Kind::kLaunchFailed, 127}));
  EXPECT_EQ(read_whole_file(input), "{\"telemetry\": {}}\n");
  EXPECT_EQ(read_whole_file(arguments), "https://otel.example.com\n");
}

}  // namespace
}  // namespace nuvari
