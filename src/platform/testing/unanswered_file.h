#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "platform/testing/set_up_steps.h"

namespace nuvari::testing {

// A file whose look-up is never answered: a process of root's that opens path() waits in the
// kernel for a FUSE file system of the test's own, and once a signal comes, SIGKILL included, it
// sleeps uninterruptibly ("D") with the signal pending, as a process stuck on a dead network
// file system does. It ends on that signal once the file system goes, at release(), at the
// object's end, or at the test process's end however that comes: the file system is served by a
// process forked here, which ends with the thread that made the object (its parent-death signal),
// and with it the only descriptor of the connection, which the kernel then aborts. No process
// of the test holds that descriptor, so none can keep the connection up by mistake. The file
// system is mounted nowhere: the path reaches it through the serving process's descriptor of it.
class UnansweredFile {
 public:
  // Why this test may not have such a file, as a test skips with it.
  static constexpr const char* kRefused =
      "needs root: the kernel refused a FUSE file system of the test's own (/dev/fuse, fsopen)";

  // Mounts the file system; served() tells whether that worked. When it did not, either the
  // machine gives none to the test (absent(): not root, no FUSE, or FUSE forbidden), which the
  // test skips with kRefused, the kernel's words on standard error; or the set-up failed
  // otherwise, which failure() says and the test fails with. `failed` makes a step of the set-up
  // fail, for the tests of that telling apart.
  explicit UnansweredFile(FailedStep failed = {});
  ~UnansweredFile() { release(); }
  UnansweredFile(const UnansweredFile&) = delete;
  UnansweredFile& operator=(const UnansweredFile&) = delete;

  bool served() const { return !path_.empty(); }
  bool absent() const { return absent_; }
  // Why the set-up failed where the machine gave what it needs; empty otherwise.
  const std::string& failure() const { return failure_; }
  const std::string& path() const { return path_; }
  // Whether a process asked for the file within `bound`: from then on it waits for good.
  bool asked_within(std::chrono::milliseconds bound) const;
  // Aborts the file system: the process that waits for it goes on, and ends on a pending SIGKILL.
  void release();

 private:
  // Takes the set-up's failure, and ends the server.
  void refused(const SetUpFailure& why);

  pid_t server_ = -1;
  // The server's end of its pipe to the test: what it says of the mount, and a byte once asked.
  int told_ = -1;
  std::string path_;
  bool absent_ = false;
  std::string failure_;
};

}  // namespace nuvari::testing
