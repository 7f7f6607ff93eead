#include "platform/child_spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "platform/testing/file_text.h"
#include "platform/testing/start_state.h"
#include "platform/testing/temp_folder.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// The started child's exit status, once it has ended.
int status_of_spawned(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

SpawnPlan shell_plan(const std::string& script, StreamPlan input, StreamPlan output, StreamPlan error) {
  return {"/bin/sh", {"-c", script}, environment_with({}), input, output, error};
}

// What the shell's standard streams are, one line each, as /proc names them ("pipe:[inode]", a
// file's path), read in a subshell so that the report's own redirection is not among them.
std::string stream_targets_command(const fs::path& report) {
  return "targets=$(for n in 0 1 2; do readlink /proc/$$/fd/$n; done); printf '%s\\n' \"$targets\" > '" +
         report.string() + "'";
}

// How /proc names the pipe that `end` is one end of.
std::string pipe_name(const UniqueFd& end) {
  struct stat info {};
  if (::fstat(end.get(), &info) != 0) return "not open";
  return "pipe:[" + std::to_string(info.st_ino) + "]";
}

// How /proc names what this process's `descriptor` refers to.
std::string target_of(int descriptor) {
  std::error_code error;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(descriptor), error).string();
}

std::size_t open_descriptor_count() {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

TEST(SpawnChildTest, EachStandardStreamGoesWhereItsPlanSays) {
  testing::TempFolder root;
  const auto report = root.path() / "report";
  const auto given_path = root.path() / "given";
  const UniqueFd given(::open(given_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(given);
  const auto pipe = StreamPlan::pipe();
  const auto null = StreamPlan::null();
  const auto file = StreamPlan::given(given.get());
  struct Case {
    const char* name;
    StreamPlan input, output, error;
  };
  const Case cases[] = {
      {"pipes", pipe, pipe, pipe},
      {"/dev/null", null, null, null},
      {"a given descriptor", file, file, file},
      {"one of each", null, pipe, file},
      // A given descriptor that is one of the parent's standard streams, which the child's output
      // pipe replaces first: the error stream gets the parent's output, not the child's pipe.
      {"the parent's output after a pipe", null, pipe, StreamPlan::given(STDOUT_FILENO)},
  };
  for (const auto& c : cases) {
    auto child = spawn_child(shell_plan(stream_targets_command(report), c.input, c.output, c.error));
    ASSERT_TRUE(child) << c.name << ": " << child.error().message();
    const int status = status_of_spawned(child->pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name;
    const std::pair<const StreamPlan&, const UniqueFd&> streams[] = {
        {c.input, child->input}, {c.output, child->output}, {c.error, child->error}};
    std::string expected;
    for (const auto& [plan, parent_end] : streams) {
      switch (plan.kind) {
        case StreamPlan::Kind::kPipe:
          expected += pipe_name(parent_end) + "\n";
          // The parent's end is its own: a child started later never inherits it.
          EXPECT_NE(::fcntl(parent_end.get(), F_GETFD) & FD_CLOEXEC, 0) << c.name;
          break;
        case StreamPlan::Kind::kNull:
          expected += "/dev/null\n";
          EXPECT_FALSE(parent_end) << c.name;
          break;
        case StreamPlan::Kind::kDescriptor:
          expected += target_of(plan.descriptor) + "\n";
          EXPECT_FALSE(parent_end) << c.name;
          break;
      }
    }
    EXPECT_EQ(testing::read_whole_file(report), expected) << c.name;
  }
}

TEST(SpawnChildTest, TheChildStartsWithDefaultSignalsAnEmptyMaskAndAGroupOfItsOwn) {
  const testing::StartStateReport report;
  auto child = spawn_child(
      {NUVARI_START_STATE_REPORTER, {}, environment_with({}), StreamPlan::null(), StreamPlan::null(), StreamPlan::null()});
  ASSERT_TRUE(child) << child.error().message();
  const int status = status_of_spawned(child->pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(report.read(), testing::kDefaultStartState);
}

// A program that cannot start is the system's reason, and leaves no pipe of its plan open.
TEST(SpawnChildTest, AProgramThatCannotStartIsTheSystemsReasonAndKeepsNoPipe) {
  const auto before = open_descriptor_count();
  auto child = spawn_child({"/nonexistent/program", {}, {}, StreamPlan::pipe(), StreamPlan::pipe(), StreamPlan::pipe()});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), std::error_code(ENOENT, std::generic_category()));
  EXPECT_EQ(open_descriptor_count(), before);
}

// A given descriptor that is not open fails the spawn with EBADF, before a pipe of the same call
// could take its number (the lowest free one) and hand the child that pipe in its place: here the
// child's own input as its output. Nothing starts and no pipe stays open, wherever the closed one
// is given.
TEST(SpawnChildTest, AGivenDescriptorThatIsNotOpenFailsBeforeAnyPipeIsMade) {
  const auto closed = [] {
    const int descriptor = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(descriptor);
    return descriptor;
  };
  struct Case {
    const char* name;
    bool given_as_output;
    bool passed;
  };
  const Case cases[] = {{"as the output after an input pipe", true, false},
                        {"as the passed descriptor after the pipes", false, true}};
  for (const auto& c : cases) {
    const int descriptor = closed();
    auto plan = shell_plan("echo reached", StreamPlan::pipe(),
                           c.given_as_output ? StreamPlan::given(descriptor) : StreamPlan::pipe(),
                           StreamPlan::null());
    if (c.passed) plan.passed_descriptor = descriptor;
    const auto before = open_descriptor_count();
    auto child = spawn_child(plan);
    ASSERT_FALSE(child) << c.name << ": the child started";
    EXPECT_EQ(child.error(), std::error_code(EBADF, std::generic_category())) << c.name;
    EXPECT_EQ(open_descriptor_count(), before) << c.name;
  }
}

}  // namespace
}  // namespace nuvari
