/*
 * Gives one process at a time the claim to a database, through an flock on a file beside it. The
 * winner writes its process id into that file; a claimant whose patience runs out reads the id and
 * compares the holder's runtime directory with its own, to report who has the database and whether
 * it runs in the same session. The flock alone decides ownership, the id is just information.
 */
#include "platform/database_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "platform/folders.h"

namespace nuvari {
namespace {

constexpr auto kDatabaseLockRetryStep = std::chrono::milliseconds(20);

class FileDatabaseLock final : public DatabaseLock {
 public:
  explicit FileDatabaseLock(int fd) : fd_(fd) {}
  ~FileDatabaseLock() override { ::close(fd_); }  // the only descriptor: closing it lets go
  FileDatabaseLock(const FileDatabaseLock&) = delete;
  FileDatabaseLock& operator=(const FileDatabaseLock&) = delete;

 private:
  int fd_;
};

std::string database_lock_error(const std::string& what, const std::filesystem::path& path) {
  return what + " " + path.string() + ": " + std::strerror(errno);
}

// The process id the holder wrote; nothing while it has not written it yet.
std::optional<pid_t> holder_of(int fd) {
  char text[32] = {};
  const auto read = ::pread(fd, text, sizeof text - 1, 0);
  // An empty file reads as 0 bytes and names no holder.
  if (read <= 0) return std::nullopt;
  pid_t pid = 0;
  // Parsing stops at the newline write_holder puts after the number.
  const auto [end, error] = std::from_chars(text, text + read, pid);
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

// Whether process `pid` runs with this process's XDG_RUNTIME_DIR (both without one included);
// nothing when its environment cannot be read: a process of another user, or one that has ended
// (also between the open and the read), shows nothing.
std::optional<bool> runs_in_this_session(pid_t pid) {
  const auto environment = read_file("/proc/" + std::to_string(pid) + "/environ");
  if (!environment || environment->empty()) return std::nullopt;
  constexpr std::string_view kName = "XDG_RUNTIME_DIR=";
  std::optional<std::string> theirs;
  std::string_view entries = *environment;
  while (!entries.empty()) {
    const auto entry = entries.substr(0, entries.find('\0'));
    if (entry.starts_with(kName)) theirs = std::string(entry.substr(kName.size()));
    // Skips the entry and its NUL: "A=1" takes 4 bytes. The minimum covers a last entry without a
    // NUL, where one more would pass the end.
    entries.remove_prefix(std::min(entries.size(), entry.size() + 1));
  }
  const char* ours = std::getenv("XDG_RUNTIME_DIR");
  // With ours set, a process that lacks the variable compares unequal and gives false.
  return ours == nullptr ? !theirs.has_value() : theirs == ours;
}

bool write_holder(int fd) {
  const auto text = std::to_string(::getpid()) + "\n";
  // Emptied first, so that a shorter id leaves no digits of a longer one behind.
  return ::ftruncate(fd, 0) == 0 &&
         ::pwrite(fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
}

}  // namespace

Result<DatabaseLockClaim> claim_database_lock(const std::filesystem::path& database,
                                              std::chrono::milliseconds patience) {
  const auto folder = database.parent_path();
  if (!folder.empty()) {
    if (auto created = create_private_directories(folder); !created) return fail(created.error());
  }
  auto path = database;
  path += ".agent-lock";
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(database_lock_error("cannot open", path));
  // Owns the descriptor from here on, so every return below closes it unless the lock is handed
  // out.
  auto lock = std::make_unique<FileDatabaseLock>(fd);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(database_lock_error("cannot lock", path));
    // Checked after a failed try, so a patience of zero still tries once. With 50 ms the tries
    // fall at about 0, 20, 40 and 60 ms, and the last one gives up.
    if (std::chrono::steady_clock::now() >= deadline) {
      const auto holder = holder_of(fd);
      return DatabaseLockClaim(
          DatabaseInUse{folder, holder, holder ? runs_in_this_session(*holder) : std::nullopt});
    }
    std::this_thread::sleep_for(kDatabaseLockRetryStep);
  }
  // Written only once the flock is held, so a waiting process can't overwrite the holder's id.
  if (!write_holder(fd)) return fail(database_lock_error("cannot write", path));
  return DatabaseLockClaim(std::move(lock));
}

}  // namespace nuvari
