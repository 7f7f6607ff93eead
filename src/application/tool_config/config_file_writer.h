#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

// The one writer of the files the agent puts into other programs' configuration: missing folders
// are made, the file about to be replaced is copied to a time-stamped backup (five kept per file),
// and the new content goes to a temporary sibling that is renamed over the target, so that a tool
// never reads a half-written file.
namespace nuvari {

inline constexpr std::string_view kConfigWritePermissionDenied =
    "設定ファイルへの書き込み権限がありません";

// What a file holds: a file with a secret (a bearer token) is never readable by group or others.
enum class ConfigContent { kPlain, kSecret };

// The system calls the writer makes, each giving 0 or the errno it failed with, so that a test can
// make one of them fail as the operating system would.
class ConfigFileSystem {
 public:
  virtual ~ConfigFileSystem() = default;
  virtual int make_folder(const std::filesystem::path& folder, mode_t mode);
  // stat(2), following links.
  virtual int status(const std::filesystem::path& path, struct stat& info);
  // The link's own target when `path` is a symbolic link; EINVAL when it is not one.
  virtual int read_link(const std::filesystem::path& path, std::filesystem::path& target);
  virtual int open_for_reading(const std::filesystem::path& path, int& fd);
  // A new file (never an existing name or a link) with `mode`.
  virtual int create_new(const std::filesystem::path& path, mode_t mode, int& fd);
  virtual int read_all(int fd, std::string& content);
  virtual int write_all(int fd, std::string_view content);
  virtual int set_mode(int fd, mode_t mode);
  virtual int close(int fd);
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to);
  virtual int remove(const std::filesystem::path& path);
  // The names in `folder`, or none when it cannot be listed.
  virtual std::optional<std::vector<std::string>> list(const std::filesystem::path& folder);
  // The local date and time as a backup's name carries it: "%Y%m%d-%H%M%S".
  virtual std::string backup_stamp();
};

// The machine's own file system.
ConfigFileSystem& system_config_files();

// Writes `content` to `target` (through a symbolic link to the file it names). Gives the path of the
// backup made of the previous file, or none when there was no file; or the failure's message.
Result<std::optional<std::filesystem::path>> write_config_file(
    const std::filesystem::path& target, std::string_view content,
    ConfigContent kind = ConfigContent::kPlain, ConfigFileSystem& files = system_config_files());

// Copies the existing `target` to "{target}.bak.{stamp}" (0600) and prunes that file's backups to
// the five newest. Gives the backup's path, or the failure's message.
Result<std::filesystem::path> backup_config_file(const std::filesystem::path& target,
                                                 ConfigFileSystem& files = system_config_files());

// Writes a temporary sibling "{target}.tmp.{pid}.{16 hex digits}" (0600) and renames it over the
// target; a replaced file keeps its mode, less the group and other bits for a secret.
Result<void> write_file_atomically(const std::filesystem::path& target, std::string_view content,
                                   ConfigContent kind = ConfigContent::kPlain,
                                   ConfigFileSystem& files = system_config_files());

// The message for a failed system call: the permission one for a refusal, else the system's text.
std::string config_write_error_text(int error);

// Whether a folder entry is one of the writer's own backups: `backup_prefix` ("{file name}.bak.")
// followed by exactly the stamp form. A user's "settings.json.bak.old" is not.
bool is_config_backup_name(std::string_view entry_name, std::string_view backup_prefix);

}  // namespace nuvari
