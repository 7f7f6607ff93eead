#include "platform/testing/unanswered_file.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/testing/child_signals.h"

namespace nuvari::testing {
namespace {

// The one name the file system knows, in its root.
constexpr char kName[] = "held";
// How long the mount may take.
constexpr std::chrono::seconds kMountBound{10};
// What the server writes to the test once a process has asked for the file.
constexpr char kAsked = 'A';

// Tells the test why the file system could not be had, and ends.
[[noreturn]] void refused(int told, const char* step) {
  char text[160];
  const int length = std::snprintf(text, sizeof text, "%s: %s\n", step, std::strerror(errno));
  [[maybe_unused]] const auto written = ::write(told, text, static_cast<std::size_t>(length));
  ::_exit(1);
}

// Answers `request` with `error` (a negative errno), unless the kernel expects no answer to it.
void answer_with_error(int fuse, const fuse_in_header& request, int error) {
  if (request.opcode == FUSE_FORGET || request.opcode == FUSE_BATCH_FORGET ||
      request.opcode == FUSE_INTERRUPT)
    return;
  const fuse_out_header reply{sizeof reply, error, request.unique};
  [[maybe_unused]] const auto written = ::write(fuse, &reply, sizeof reply);
}

// The server, in a process of its own: mounts the file system (detached, reachable only through
// its descriptor), answers the kernel's INIT and every request but the look-up of kName, which
// it takes and leaves unanswered, and tells the test once that came.
[[noreturn]] void serve(int told) {
  const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fuse < 0) refused(told, "/dev/fuse");
  const int config = ::fsopen("fuse", FSOPEN_CLOEXEC);
  if (config < 0) refused(told, "fsopen");
  const auto set = [&](const char* key, const std::string& value) {
    if (::fsconfig(config, FSCONFIG_SET_STRING, key, value.c_str(), 0) != 0) refused(told, key);
  };
  set("fd", std::to_string(fuse));
  // A folder, as an octal mode.
  set("rootmode", "40000");
  set("user_id", std::to_string(::geteuid()));
  set("group_id", std::to_string(::getegid()));
  if (::fsconfig(config, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) != 0) refused(told, "fsconfig");
  const int mount = ::fsmount(config, FSMOUNT_CLOEXEC, 0);
  if (mount < 0) refused(told, "fsmount");
  // The kernel reads into room for its largest write.
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 4096);
  const auto* const request = reinterpret_cast<const fuse_in_header*>(buffer.data());
  if (::read(fuse, buffer.data(), buffer.size()) <
          static_cast<ssize_t>(sizeof *request + sizeof(fuse_init_in)) ||
      request->opcode != FUSE_INIT)
    refused(told, "FUSE_INIT");
  struct {
    fuse_out_header header;
    fuse_init_out init;
  } initialised{};
  initialised.header = {sizeof initialised, 0, request->unique};
  initialised.init.major = FUSE_KERNEL_VERSION;
  initialised.init.minor = FUSE_KERNEL_MINOR_VERSION;
  initialised.init.max_write = 4096;
  if (::write(fuse, &initialised, sizeof initialised) != static_cast<ssize_t>(sizeof initialised))
    refused(told, "FUSE_INIT reply");
  const std::string mounted = "mounted " + std::to_string(mount) + "\n";
  if (::write(told, mounted.data(), mounted.size()) != static_cast<ssize_t>(mounted.size()))
    ::_exit(1);
  for (;;) {
    const ssize_t size = ::read(fuse, buffer.data(), buffer.size());
    if (size < static_cast<ssize_t>(sizeof *request)) {
      if (size < 0 && (errno == EINTR || errno == ENOENT)) continue;
      ::_exit(1);
    }
    const char* const name = buffer.data() + sizeof *request;
    const bool held = request->opcode == FUSE_LOOKUP && request->nodeid == FUSE_ROOT_ID &&
                      size == static_cast<ssize_t>(sizeof *request + sizeof kName) &&
                      std::memcmp(name, kName, sizeof kName) == 0;
    if (held) {
      [[maybe_unused]] const auto written = ::write(told, &kAsked, 1);
    } else {
      answer_with_error(fuse, *request, request->opcode == FUSE_LOOKUP ? -ENOENT : -ENOSYS);
    }
  }
}

// Whether `fd` has something to read (or its end) within `bound`.
bool readable_within(int fd, std::chrono::milliseconds bound) {
  pollfd readable{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&readable, 1, static_cast<int>(bound.count()))) < 0 && errno == EINTR) {
  }
  return ready == 1;
}

}  // namespace

UnansweredFile::UnansweredFile() {
  int pipe[2];
  if (::geteuid() != 0 || ::pipe2(pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "no FUSE file system of the test's own: %s\n",
                 ::geteuid() != 0 ? "not root" : std::strerror(errno));
    return;
  }
  server_ = fork_child_ending_with_the_test();
  if (server_ == 0) {
    // Nothing of the test's is held open by the server, but its end of the pipe.
    if (::dup2(pipe[1], 3) != 3) ::_exit(1);
    ::close_range(4, ~0U, 0);
    serve(3);
  }
  ::close(pipe[1]);
  told_ = pipe[0];
  char text[160] = {};
  const ssize_t size =
      readable_within(told_, kMountBound) ? ::read(told_, text, sizeof text - 1) : -1;
  int mount = -1;
  if (size > 0 && std::sscanf(text, "mounted %d\n", &mount) == 1) {
    path_ = "/proc/" + std::to_string(server_) + "/fd/" + std::to_string(mount) + "/" + kName;
  } else {
    std::fprintf(stderr, "no FUSE file system of the test's own: %s\n",
                 size > 0 ? text : "the server did not say why");
    release();
  }
}

bool UnansweredFile::asked_within(std::chrono::milliseconds bound) const {
  char byte = 0;
  return served() && readable_within(told_, bound) && ::read(told_, &byte, 1) == 1 &&
         byte == kAsked;
}

void UnansweredFile::release() {
  if (server_ > 0) {
    signal_child(server_, SIGKILL);
    while (::waitpid(server_, nullptr, 0) < 0 && errno == EINTR) {
    }
    server_ = -1;
  }
  if (told_ >= 0) ::close(told_);
  told_ = -1;
}

}  // namespace nuvari::testing
