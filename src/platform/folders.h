#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "support/result.h"

namespace nuvari {

// The user's folders the agent keeps or looks for files in.
class Folders {
 public:
  virtual ~Folders() = default;

  // Where the agent's own folder lives ($XDG_DATA_HOME, else ~/.local/share).
  virtual std::optional<std::filesystem::path> local_app_data() const = 0;
  // Where AI tools keep per-user settings ($XDG_CONFIG_HOME, else ~/.config).
  virtual std::optional<std::filesystem::path> app_data() const = 0;
  // The user's home folder ($HOME).
  virtual std::optional<std::filesystem::path> profile() const = 0;
  // Where files that may be thrown away live ($XDG_CACHE_HOME, else ~/.cache).
  virtual std::optional<std::filesystem::path> cache() const = 0;
};

// The folders of the user running the process, read from the environment on each call.
const Folders& system_folders();

// The agent's own folder: the local application data folder joined with the application identifier.
std::optional<std::filesystem::path> agent_folder(const Folders& folders);

// The agent's cache folder: the cache folder joined with the application identifier.
std::optional<std::filesystem::path> agent_cache_folder(const Folders& folders);

// Nothing when each of the agent's own folders (the application identifier's folder in the local
// application data, configuration and cache folders) is missing or a folder of this user, which is
// closed to 0700 when it is open to others. Otherwise "{folder} is not a folder of this user" for
// the first that is not: another account that made it first could read or replace what the agent
// keeps there, so the agent does not start.
Result<void> require_own_agent_folders(const Folders& folders);

// Creates `path` and every missing ancestor, each new folder readable by the owner only (0700).
// Folders that exist keep their mode, except the agent's folder (the one named by the application
// identifier) and the folders inside it: one that is not the user's fails with "{folder} is not a
// folder of this user", and one open to others is narrowed to 0700. Otherwise fails with the
// operating system's error text.
Result<void> create_private_directories(const std::filesystem::path& path);

// Creates `path` as an empty owner-only file (0600) when nothing is there yet, so that a library
// that later creates it with its own mode (SQLite, for one) inherits this one. An existing file is
// left as it is. Fails with the operating system's error text.
Result<void> create_private_file(const std::filesystem::path& path);

// Appends all of `bytes` to `path` in one write, creating it owner-only when missing.
Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes);

// The whole content of `path`.
Result<std::string> read_file(const std::filesystem::path& path);

// The rest of the file open as `fd`, read to its end with plain reads, so that a failed read is
// an error, not an exception: a file of /proc whose process has ended since the open fails so
// (ESRCH). The descriptor stays open.
Result<std::string> read_open_file(int fd);

// Writes `bytes` into `temporary` (created or truncated, owner-only, never through a symbolic
// link) and renames it over `target`, so that a reader sees the old or the new file, whole. A
// failed write leaves `temporary` behind for the next write to replace. Fails with the operating
// system's error text.
Result<void> replace_private_file(const std::filesystem::path& target,
                                  const std::filesystem::path& temporary, std::string_view bytes);

// The path of the running program's executable file, links resolved.
Result<std::filesystem::path> running_executable_path();

// The path the running program was started from, given running_executable_path(): once a package
// upgrade has replaced or removed that file, the kernel names the old image with " (deleted)"
// appended, while the path itself names the file now installed there.
std::filesystem::path without_deleted_mark(const std::filesystem::path& running);

}  // namespace nuvari
