/*
 * Replaces a configuration file by renaming a finished sibling over it, after copying the old
 * content to a backup. Symbolic links are resolved before anything else, because a rename onto a
 * link would replace the link itself. write_config_file then makes the folders, takes the backup
 * and writes, in that order, so a failed backup stops the run while the target is still untouched.
 * The helpers reach the disk through the ConfigFileSystem they are given, whose calls return an
 * errno value that is turned into a message here.
 */
#include "application/tool_config/config_file_writer.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "support/random.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kBackupsKept = 5;
// Bounds the walk along links, so that two links pointing at each other end in ELOOP instead of
// looping for ever.
constexpr int kMaxLinkHops = 40;
constexpr mode_t kOwnerOnlyFile = 0600;
constexpr mode_t kOwnerOnlyFolder = 0700;

// The file a target names: a symbolic link is followed to the file it points at (which may not
// exist yet), so that the link stays and the file behind it is replaced.
Result<fs::path> resolve_target(const fs::path& target, ConfigFileSystem& files) {
  fs::path path = target;
  for (int hop = 0; hop < kMaxLinkHops; ++hop) {
    fs::path link_target;
    const int error = files.read_link(path, link_target);
    // EINVAL means the path exists and is no link, ENOENT that nothing is there yet; both end the
    // walk with a usable path.
    if (error == EINVAL || error == ENOENT) return path;
    if (error != 0) return fail(config_write_error_text(error));
    // A relative link counts from the folder that holds the link, not from the process's working
    // directory: "/a/b/link" pointing at "../c" becomes "/a/b/../c".
    path = link_target.is_absolute() ? link_target : path.parent_path() / link_target;
  }
  return fail(config_write_error_text(ELOOP));
}

// Makes the missing folders from the top down: for "/a/b/c.json" it tries "/", "/a" and "/a/b". A
// bare file name has no parent and needs none.
Result<void> make_parent_folders(const fs::path& target, ConfigFileSystem& files) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return {};
  fs::path current;
  for (const auto& part : parent) {
    current /= part;
    // EEXIST is the usual answer for the upper folders. The owner-only mode goes to folders made
    // here; existing ones keep theirs.
    const int error = files.make_folder(current, kOwnerOnlyFolder);
    if (error != 0 && error != EEXIST) return fail(config_write_error_text(error));
  }
  return {};
}

// The temporary file stands in the target's own folder because rename() cannot cross file systems.
// The process id and the random part keep the names of concurrent writers apart.
Result<fs::path> temporary_name(const fs::path& target) {
  auto random = random_hex(8);
  if (!random) return fail(random.error());
  return fs::path(target.string() + ".tmp." + std::to_string(::getpid()) + "." + *random);
}

// Keeps the five newest of the target's backups; what cannot be listed or removed stays.
void prune_backups(const fs::path& target, ConfigFileSystem& files) {
  const fs::path folder = target.parent_path();
  if (folder.empty()) return;
  auto names = files.list(folder);
  if (!names) return;
  const std::string prefix = decode_utf8_lossy(target.filename().string()) + ".bak.";
  std::vector<std::string> backups;
  for (const auto& name : *names) {
    // Both sides go through the same lossy decoding, so they compare as text even when a name is
    // not valid UTF-8. The raw name is what is kept, since the removal below needs the real bytes.
    if (is_config_backup_name(decode_utf8_lossy(name), prefix)) backups.push_back(name);
  }
  // The stamp has a fixed width and runs from year to second, so descending text order is newest
  // first. With seven backups, indexes 0 to 4 stay and 5 and 6 are removed.
  std::sort(backups.begin(), backups.end(), std::greater<>());
  for (std::size_t i = kBackupsKept; i < backups.size(); ++i) (void)files.remove(folder / backups[i]);
}

Result<std::string> read_whole(const fs::path& path, ConfigFileSystem& files) {
  int fd = -1;
  if (const int error = files.open_for_reading(path, fd); error != 0) {
    return fail(config_write_error_text(error));
  }
  std::string content;
  const int error = files.read_all(fd, content);
  (void)files.close(fd);
  if (error != 0) return fail(config_write_error_text(error));
  return content;
}

// The content is written while the file is still owner-only, and `final_mode` is applied
// afterwards. Without a final mode the file stays 0600.
Result<void> write_new_file(const fs::path& path, std::string_view content,
                            std::optional<mode_t> final_mode, ConfigFileSystem& files) {
  int fd = -1;
  if (const int error = files.create_new(path, kOwnerOnlyFile, fd); error != 0) {
    return fail(config_write_error_text(error));
  }
  int error = files.write_all(fd, content);
  if (error == 0 && final_mode) error = files.set_mode(fd, *final_mode);
  // The descriptor is closed after a failed write too. A close error counts when nothing failed
  // before it, because some file systems report a lost write only at that point.
  const int close_error = files.close(fd);
  if (error == 0) error = close_error;
  if (error != 0) return fail(config_write_error_text(error));
  return {};
}

Result<fs::path> backup_resolved(const fs::path& target, ConfigFileSystem& files) {
  const fs::path backup = target.string() + ".bak." + files.backup_stamp();
  // The whole target is read before an older backup of the same name is removed, so an unreadable
  // target costs no backup.
  auto content = read_whole(target, files);
  if (!content) return fail(content.error());
  // A backup made earlier in the same second gives way to this one.
  if (const int error = files.remove(backup); error != 0 && error != ENOENT) {
    return fail(config_write_error_text(error));
  }
  // A partly written copy is removed, so that it cannot later count as one of the kept backups.
  if (auto written = write_new_file(backup, *content, std::nullopt, files); !written) {
    (void)files.remove(backup);
    return fail(written.error());
  }
  // Runs after the new backup exists, so the new one is among the five that stay.
  prune_backups(target, files);
  return backup;
}

Result<void> write_resolved(const fs::path& target, std::string_view content, ConfigContent kind,
                            ConfigFileSystem& files) {
  // A replaced file keeps its mode; a secret never stays readable by group or others.
  std::optional<mode_t> mode;
  struct stat info {};
  // st_mode also carries the file type; the mask leaves the permission, set-id and sticky bits. If
  // there is no file yet, `mode` stays empty and the new file keeps 0600.
  if (files.status(target, info) == 0) mode = info.st_mode & 07777;
  // Clears all group and other bits: 0644 becomes 0600 and 0750 becomes 0700.
  if (mode && kind == ConfigContent::kSecret) *mode &= ~static_cast<mode_t>(077);
  auto name = temporary_name(target);
  if (!name) return fail(name.error());
  const fs::path temporary = std::move(*name);
  auto written = write_new_file(temporary, content, mode, files);
  // The rename is reached only with a fully written and closed temporary file. A failure at either
  // step leads to the removal below, and the target keeps its old content.
  if (written) {
    if (const int error = files.rename(temporary, target); error != 0) {
      written = fail(config_write_error_text(error));
    }
  }
  if (!written) (void)files.remove(temporary);
  return written;
}

class PosixConfigFileSystem final : public ConfigFileSystem {};

}  // namespace

int ConfigFileSystem::make_folder(const fs::path& folder, mode_t mode) {
  return ::mkdir(folder.c_str(), mode) == 0 ? 0 : errno;
}

int ConfigFileSystem::status(const fs::path& path, struct stat& info) {
  return ::stat(path.c_str(), &info) == 0 ? 0 : errno;
}

int ConfigFileSystem::read_link(const fs::path& path, fs::path& target) {
  std::string buffer(4096, '\0');
  const ssize_t length = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (length < 0) return errno;
  // readlink() cuts a long target short without an error, so a completely filled buffer is treated
  // as too long rather than followed as a truncated path.
  if (static_cast<std::size_t>(length) == buffer.size()) return ENAMETOOLONG;
  buffer.resize(static_cast<std::size_t>(length));
  target = buffer;
  return 0;
}

int ConfigFileSystem::open_for_reading(const fs::path& path, int& fd) {
  fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  return fd >= 0 ? 0 : errno;
}

int ConfigFileSystem::create_new(const fs::path& path, mode_t mode, int& fd) {
  fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The umask may have taken bits away; never more than asked, and exactly the owner's.
  return ::fchmod(fd, mode) == 0 ? 0 : errno;
}

int ConfigFileSystem::read_all(int fd, std::string& content) {
  char buffer[16384];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) return 0;
    if (count < 0) {
      // A signal interrupted the call before any data arrived, so the read is simply tried again.
      if (errno == EINTR) continue;
      return errno;
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

int ConfigFileSystem::write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // write() may take fewer bytes than offered: when 4 of 10 are taken, the loop goes round again
    // with the remaining 6.
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

int ConfigFileSystem::set_mode(int fd, mode_t mode) { return ::fchmod(fd, mode) == 0 ? 0 : errno; }

int ConfigFileSystem::close(int fd) { return ::close(fd) == 0 ? 0 : errno; }

int ConfigFileSystem::rename(const fs::path& from, const fs::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int ConfigFileSystem::remove(const fs::path& path) {
  return ::unlink(path.c_str()) == 0 ? 0 : errno;
}

std::optional<std::vector<std::string>> ConfigFileSystem::list(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::string ConfigFileSystem::backup_stamp() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char text[32];
  // The result is 15 characters, the exact form is_config_backup_name() accepts. Changing one
  // without the other would stop old backups from being pruned.
  const std::size_t length = std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &local);
  return std::string(text, length);
}

ConfigFileSystem& system_config_files() {
  static PosixConfigFileSystem files;
  return files;
}

Result<std::optional<fs::path>> write_config_file(const fs::path& target, std::string_view content,
                                                  ConfigContent kind, ConfigFileSystem& files) {
  auto resolved = resolve_target(target, files);
  if (!resolved) return fail(resolved.error());
  // The folders are made for the resolved path, so a link into a folder that does not exist yet
  // gets that folder.
  if (auto folders = make_parent_folders(*resolved, files); !folders) return fail(folders.error());
  std::optional<fs::path> backup;
  struct stat info {};
  if (files.status(*resolved, info) == 0) {
    auto made = backup_resolved(*resolved, files);
    if (!made) return fail(made.error());
    backup = std::move(*made);
  }
  if (auto written = write_resolved(*resolved, content, kind, files); !written) {
    return fail(written.error());
  }
  return backup;
}

// Needs an existing file: with nothing at the target, the read in backup_resolved() fails and its
// message is returned.
Result<fs::path> backup_config_file(const fs::path& target, ConfigFileSystem& files) {
  auto resolved = resolve_target(target, files);
  if (!resolved) return fail(resolved.error());
  return backup_resolved(*resolved, files);
}

// Makes neither folders nor a backup, unlike write_config_file(), so a missing parent folder is a
// failure here.
Result<void> write_file_atomically(const fs::path& target, std::string_view content,
                                   ConfigContent kind, ConfigFileSystem& files) {
  auto resolved = resolve_target(target, files);
  if (!resolved) return fail(resolved.error());
  return write_resolved(*resolved, content, kind, files);
}

std::string config_write_error_text(int error) {
  if (error == EACCES || error == EPERM) return std::string(kConfigWritePermissionDenied);
  return std::strerror(error);
}

// Checks the shape only: eight digits, a hyphen at index 8 and six digits, 15 characters in all.
// An entry shorter than the prefix fails the first comparison, so the second substr() stays within
// range.
bool is_config_backup_name(std::string_view entry_name, std::string_view backup_prefix) {
  if (entry_name.substr(0, backup_prefix.size()) != backup_prefix) return false;
  const std::string_view stamp = entry_name.substr(backup_prefix.size());
  if (stamp.size() != 15 || stamp[8] != '-') return false;
  for (std::size_t i = 0; i < stamp.size(); ++i) {
    if (i != 8 && (stamp[i] < '0' || stamp[i] > '9')) return false;
  }
  return true;
}

}  // namespace nuvari
