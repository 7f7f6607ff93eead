/*
 * Finds the user's folders from the environment, and creates, checks, reads and writes files for
 * this user alone. Base folders come from absolute XDG variables or from HOME, and the agent's own
 * folders are those bases with kAppIdentifier appended. Creating folders and checking existing
 * ones share one ownership test, so another account's folder is refused either way. File
 * operations report a failure as a Result carrying its text, and interrupted reads and writes are
 * repeated.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/folders.h"
#include "support/app_identity.h"

namespace nuvari {
namespace {

std::string os_error_text(int error) { return std::strerror(error); }

// An environment folder counts only when it is set and absolute, as the XDG rules ask.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  // An empty value counts as unset: its first character is the terminating zero, not a slash.
  const char* value = std::getenv(name);
  if (value == nullptr || *value != '/') return std::nullopt;
  return std::filesystem::path(value);
}

class LinuxFolders final : public Folders {
 public:
  std::optional<std::filesystem::path> local_app_data() const override {
    return xdg_or_home("XDG_DATA_HOME", ".local/share");
  }
  std::optional<std::filesystem::path> app_data() const override {
    return xdg_or_home("XDG_CONFIG_HOME", ".config");
  }
  std::optional<std::filesystem::path> profile() const override {
    return absolute_variable("HOME");
  }
  std::optional<std::filesystem::path> cache() const override {
    return xdg_or_home("XDG_CACHE_HOME", ".cache");
  }

 private:
  // With HOME=/home/u and no usable XDG_DATA_HOME, the data folder is /home/u/.local/share;
  // without HOME either, there is no answer.
  std::optional<std::filesystem::path> xdg_or_home(const char* variable,
                                                   const char* fallback) const {
    if (auto folder = absolute_variable(variable)) return folder;
    if (auto home = profile()) return *home / fallback;
    return std::nullopt;
  }
};

// Writes until every byte is out or an error other than an interruption stops it.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// The agent's folder and those inside it hold its database, keys and logs. One that another account
// owns (made first where XDG_DATA_HOME, XDG_CONFIG_HOME, XDG_CACHE_HOME or HOME lies in a shared
// place) is refused: that account could read or replace whatever the agent put there. One found
// open to others (left so by an older build or by hand) is closed to the owner again.
Result<void> require_own_folder(const std::filesystem::path& folder) {
  struct stat info {};
  // stat follows a symbolic link, so the owner and mode judged are those of the link's target.
  if (::stat(folder.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(folder.string() + " is not a folder of this user");
  }
  // Mode 0755 gives 0055 under the mask and is narrowed to 0700; 0700 gives zero and is left
  // alone.
  if ((info.st_mode & 0077) != 0 && ::chmod(folder.c_str(), 0700) != 0) {
    return fail(os_error_text(errno));
  }
  return {};
}

}  // namespace

const Folders& system_folders() {
  static const LinuxFolders folders;
  return folders;
}

std::optional<std::filesystem::path> agent_folder(const Folders& folders) {
  auto base = folders.local_app_data();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

std::optional<std::filesystem::path> agent_cache_folder(const Folders& folders) {
  auto base = folders.cache();
  if (!base) return std::nullopt;
  return *base / kAppIdentifier;
}

Result<void> require_own_agent_folders(const Folders& folders) {
  for (const auto& base : {folders.local_app_data(), folders.app_data(), folders.cache()}) {
    if (!base) continue;
    const auto folder = *base / kAppIdentifier;
    struct stat info {};
    // lstat sees the link itself: only a name that does not exist at all is skipped, while a
    // dangling link goes on to the check and fails there.
    if (::lstat(folder.c_str(), &info) != 0 && errno == ENOENT) continue;
    if (auto own = require_own_folder(folder); !own) return own;
  }
  return {};
}

// Makes each missing level in turn with mode 0700. Existing levels above kAppIdentifier are
// accepted as they are, since a system folder may belong to root; from that component down, an
// existing one must pass require_own_folder.
Result<void> create_private_directories(const std::filesystem::path& path) {
  std::filesystem::path current;
  bool agents_own = false;
  for (const auto& part : path) {
    current /= part;
    agents_own = agents_own || part == kAppIdentifier;
    if (::mkdir(current.c_str(), 0700) == 0) continue;
    if (errno != EEXIST) return fail(os_error_text(errno));
    if (agents_own) {
      if (auto own = require_own_folder(current); !own) return own;
    }
  }
  // mkdir reports EEXIST for a plain file too, so the last level is checked to be a folder.
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return fail(os_error_text(errno));
  if (!S_ISDIR(info.st_mode)) return fail(os_error_text(ENOTDIR));
  return {};
}

Result<void> create_private_file(const std::filesystem::path& path) {
  // O_EXCL leaves an existing file untouched, content and mode, and that counts as success.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return fail(os_error_text(errno));
  }
  ::close(fd);
  return {};
}

Result<void> append_to_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  auto written = write_all(fd, bytes);
  // A close error counts only when the write succeeded; otherwise the write's own error is kept.
  if (::close(fd) != 0 && written) return fail(os_error_text(errno));
  return written;
}

// Both paths must be on one file system, as rename cannot cross; a failure before the rename
// leaves the target as it was.
Result<void> replace_private_file(const std::filesystem::path& target,
                                  const std::filesystem::path& temporary, std::string_view bytes) {
  const int fd =
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(os_error_text(errno));
  // A leftover file keeps the mode it was created with; the new content is a secret.
  if (::fchmod(fd, 0600) != 0) {
    // close may overwrite errno, so the error is saved first.
    const int error = errno;
    ::close(fd);
    return fail(os_error_text(error));
  }
  auto written = write_all(fd, bytes);
  if (::close(fd) != 0 && written) return fail(os_error_text(errno));
  if (!written) return written;
  if (::rename(temporary.c_str(), target.c_str()) != 0) return fail(os_error_text(errno));
  return {};
}

Result<std::filesystem::path> running_executable_path() {
  std::error_code error;
  auto path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return fail(error.message());
  return path;
}

// Linux adds the mark to the /proc/self/exe link once the running file is unlinked: "/opt/agent
// (deleted)" becomes "/opt/agent".
std::filesystem::path without_deleted_mark(const std::filesystem::path& running) {
  constexpr std::string_view kDeleted = " (deleted)";
  std::string path = running.native();
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return path;
}

Result<std::string> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(os_error_text(errno));
  auto content = read_open_file(fd);
  ::close(fd);
  return content;
}

// Reads from the descriptor's current position to its end and leaves it open; closing is the
// caller's part, as in read_file.
Result<std::string> read_open_file(int fd) {
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return content;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(errno));
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace nuvari
