#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

#include "support/result.h"

namespace nuvari {

// Held by the one agent that uses a database, for as long as its process runs. The single instance
// keeps a second agent of the same session away, but one started where it cannot reach the first
// (another XDG_RUNTIME_DIR, or none: su, cron, ssh) would otherwise open the same database, and two
// agents renewing with one refresh token sign each other out. The lock does not outlive an exec: a
// restarted program takes it anew.
class DatabaseLock {
 public:
  virtual ~DatabaseLock() = default;
};

// Another process holds the lock of the database in `folder`.
struct DatabaseInUse {
  std::filesystem::path folder;
  std::optional<pid_t> holder;  // the process id the holder wrote, when it has
  // Whether the holder runs with this process's XDG_RUNTIME_DIR, and so in its session, when the
  // holder's environment can be read (a process of this user that still runs).
  std::optional<bool> holder_in_this_session;
};

using DatabaseLockClaim = std::variant<std::unique_ptr<DatabaseLock>, DatabaseInUse>;

// Takes the lock of the database at `database`: an exclusive lock on the file beside it (the
// database's name with ".agent-lock", owner-only, in the database's owner-checked folder, created
// as the database's folder is), and writes this process's id into it. While another process holds
// it, tries again for up to `patience` (an agent that has let go of the single instance lets go of
// this lock when its process ends), then answers who holds it, having written nothing. Fails with
// the operating system's error text.
Result<DatabaseLockClaim> claim_database_lock(const std::filesystem::path& database,
                                              std::chrono::milliseconds patience);

}  // namespace nuvari
