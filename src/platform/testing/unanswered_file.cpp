#include "platform/testing/unanswered_file.h"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/testing/child_signals.h"
#include "platform/testing/set_up_steps.h"

namespace nuvari::testing {
namespace {

// The one name the file system knows, in its root.
constexpr char kName[] = "held";
// How long the server may take to say whether it mounted the file system: a few system calls,
// generously bounded for a busy machine.
constexpr std::chrono::seconds kMountBound{60};
// What the server writes to the test once a process has asked for the file.
constexpr char kAsked = 'A';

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
// it takes and leaves unanswered, and tells the test once that came. A step that fails ends it,
// telling the test why: the machine lacks FUSE or forbids it to the test where the kernel has no
// /dev/fuse or fuse file system (ENOENT, ENODEV), no mount API (ENOSYS), or refuses root the device
// or the mount (EPERM, EACCES: a container's device rules, capabilities or security module); any
// other answer is a fault of this server. A /dev/fuse that is no character device (a file that a
// careless script made where the machine has none) is no FUSE either (ENODEV), and is not opened.
[[noreturn]] void serve(const SetUpSteps& steps, int told) {
  struct stat device {};
  const bool no_device = ::stat("/dev/fuse", &device) == 0 && !S_ISCHR(device.st_mode);
  if (no_device) errno = ENODEV;
  const int fuse = no_device ? -1 : ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  steps.check(fuse >= 0, "/dev/fuse", {ENOENT, ENODEV, EPERM, EACCES});
  const int config = ::fsopen("fuse", FSOPEN_CLOEXEC);
  steps.check(config >= 0, "fsopen", {ENOSYS, ENODEV, EPERM});
  const auto set = [&](const char* key, const std::string& value) {
    steps.check(::fsconfig(config, FSCONFIG_SET_STRING, key, value.c_str(), 0) == 0, key);
  };
  set("fd", std::to_string(fuse));
  // A folder, as an octal mode.
  set("rootmode", "40000");
  set("user_id", std::to_string(::geteuid()));
  set("group_id", std::to_string(::getegid()));
  steps.check(::fsconfig(config, FSCONFIG_CMD_CREATE, nullptr, nullptr, 0) == 0, "fsconfig",
              {EPERM, EACCES});
  const int mount = ::fsmount(config, FSMOUNT_CLOEXEC, 0);
  steps.check(mount >= 0, "fsmount", {EPERM});
  // The kernel reads into room for its largest write.
  std::vector<char> buffer(FUSE_MIN_READ_BUFFER + 4096);
  const auto* const request = reinterpret_cast<const fuse_in_header*>(buffer.data());
  const ssize_t size = ::read(fuse, buffer.data(), buffer.size());
  steps.check(size >= 0, "FUSE_INIT");
  if (size < static_cast<ssize_t>(sizeof *request + sizeof(fuse_init_in)) ||
      request->opcode != FUSE_INIT)
    steps.fail("FUSE_INIT", "the kernel's first request was not INIT");
  struct {
    fuse_out_header header;
    fuse_init_out init;
  } initialised{};
  initialised.header = {sizeof initialised, 0, request->unique};
  initialised.init.major = FUSE_KERNEL_VERSION;
  initialised.init.minor = FUSE_KERNEL_MINOR_VERSION;
  initialised.init.max_write = 4096;
  steps.check(
      ::write(fuse, &initialised, sizeof initialised) == static_cast<ssize_t>(sizeof initialised),
      "FUSE_INIT reply");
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

UnansweredFile::UnansweredFile(FailedStep failed) {
  if (::geteuid() != 0) {
    refused({true, "not root"});
    return;
  }
  int pipe[2];
  if (::pipe2(pipe, O_CLOEXEC) != 0) {
    refused({false, std::string("pipe2: ") + std::strerror(errno)});
    return;
  }
  server_ = fork_child_ending_with_the_test();
  if (server_ == 0) {
    // Nothing of the test's is held open by the server, but its end of the pipe.
    if (::dup2(pipe[1], 3) != 3) ::_exit(1);
    ::close_range(4, ~0U, 0);
    serve(SetUpSteps(3, failed), 3);
  }
  ::close(pipe[1]);
  told_ = pipe[0];
  char text[256] = {};
  const bool said = readable_within(told_, kMountBound);
  const ssize_t size = said ? ::read(told_, text, sizeof text - 1) : -1;
  int mount = -1;
  if (size > 0 && std::sscanf(text, "mounted %d\n", &mount) == 1) {
    path_ = "/proc/" + std::to_string(server_) + "/fd/" + std::to_string(mount) + "/" + kName;
  } else if (const auto told =
                 set_up_failure_in(std::string_view(text, std::max<ssize_t>(size, 0)))) {
    refused(*told);
  } else {
    refused({false,
             !said ? "the server said nothing within " + std::to_string(kMountBound.count()) + " s"
             : size > 0 ? std::string("the server said: ") + text
                        : "the server ended without a word"});
  }
}

void UnansweredFile::refused(const SetUpFailure& why) {
  if (why.absent) {
    std::fprintf(stderr, "no FUSE file system of the test's own: %s\n", why.words.c_str());
    absent_ = true;
  } else {
    failure_ = "the FUSE file system of the test's own failed: " + why.words;
  }
  release();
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
