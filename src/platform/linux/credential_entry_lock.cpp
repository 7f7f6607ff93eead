/*
 * Checks that a credential's names can serve as file names, and locks an entry for one holder at a
 * time. Locking takes the process-wide mutex first and the file lock second; the returned object
 * owns both, and destroying it gives them back. The lock file itself stays in the folder.
 */
#include "platform/linux/credential_entry_lock.h"

#include "platform/folders.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace nuvari {
namespace {

std::string system_error_text(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

bool is_file_safe(std::string_view name) {
  // The explicit length of 2 keeps the NUL in the set; a plain literal would end before it.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// One mutex for all entries: creations are rare and short, and a single mutex cannot be taken
// in two orders.
std::mutex& process_mutex() {
  static std::mutex mutex;
  return mutex;
}

class EntryLock final : public CredentialLock {
 public:
  EntryLock(std::unique_lock<std::mutex> held, int fd) : held_(std::move(held)), fd_(fd) {}
  ~EntryLock() override { ::close(fd_); }  // closing the only descriptor releases the flock
  EntryLock(const EntryLock&) = delete;
  EntryLock& operator=(const EntryLock&) = delete;

 private:
  // Released after the destructor's body has closed the descriptor, so the next thread finds the
  // file lock already let go. The mutex belongs to the thread that locked it: that thread must
  // destroy this object, and must not ask for another entry before that.
  std::unique_lock<std::mutex> held_;
  int fd_;
};

}  // namespace

Result<CredentialEntry> address_file_safe_entry(std::string_view service,
                                                std::string_view account) {
  if (!is_file_safe(service)) return fail("credential entry service is not a valid name");
  if (!is_file_safe(account)) return fail("credential entry account is not a valid name");
  return CredentialEntry{std::string(service), std::string(account)};
}

Result<std::unique_ptr<CredentialLock>> lock_credential_entry(const std::filesystem::path& folder,
                                                              const CredentialEntry& entry) {
  std::unique_lock<std::mutex> held(process_mutex());
  if (auto created = create_private_directories(folder); !created) {
    return fail("cannot create folder " + folder.string() + ": " + created.error());
  }
  const auto path = folder / (entry.account + ".lock");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(system_error_text("cannot open lock file", path));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    // The message is built before the close, which may change errno.
    auto message = system_error_text("cannot lock", path);
    ::close(fd);
    return fail(message);
  }
  return std::make_unique<EntryLock>(std::move(held), fd);
}

}  // namespace nuvari
