/*
 * Unpacks a gzip-compressed tar into a newly made folder, one entry after another, and removes
 * that folder again when an entry fails. Each entry's name is first cut into components, then the
 * kind of entry picks one `FolderWriter` call. The writer holds a descriptor of the destination
 * and reaches parent folders by opening one component at a time from it, so no entry is written
 * through a whole path. Entries are handled in archive order, so a hard link works only if its
 * target was unpacked before it.
 */
#include "application/update_service/archive_extraction.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nuvari {
namespace {

using Components = std::vector<std::string>;

struct ArchiveDeleter {
  void operator()(archive* reader) const { archive_read_free(reader); }
};

// Owns one descriptor and closes it on destruction. -1 stands for none, and a moved-from source of
// the constructor is left with it.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  // The swap hands the old descriptor to `other`, which closes it when it dies. `open_parent`
  // relies on this to release each folder as it steps into the next.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads `errno`, so it has to run before another system call can overwrite the reason.
std::string os_error() { return std::strerror(errno); }

std::string archive_message(archive* reader) {
  const char* message = archive_error_string(reader);
  return message != nullptr ? message : "read error";
}

Result<void> unsafe(std::string_view name, std::string_view why) {
  return fail(std::string(kArchiveEntryUnsafe) + ": " + std::string(name) + " (" +
              std::string(why) + ")");
}

// The parts are views into `path` and must not outlive it. "a//b/" gives "a", "" and "b": a
// doubled slash leaves an empty part, a trailing one does not.
std::vector<std::string_view> split(std::string_view path) {
  std::vector<std::string_view> parts;
  while (!path.empty()) {
    const auto slash = path.find('/');
    parts.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return parts;
}

// The entry's path below the folder: "." and empty components dropped; absolute paths and ".."
// refused.
Result<Components> entry_components(std::string_view name) {
  if (name.starts_with('/')) return fail(unsafe(name, "absolute path").error());
  // "./bin//app" becomes {"bin", "app"}. "./" becomes an empty list, which stands for the
  // destination itself, so callers must check for that before using `back()`.
  Components components;
  for (auto part : split(name)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail(unsafe(name, "parent folder").error());
    components.emplace_back(part);
  }
  return components;
}

// A link target may first climb out of the link's own folder (through real folders only, since
// the folders of an entry are never links) and then only descend: so it stays inside whatever the
// names it descends through turn out to be, as long as every link does the same.
bool link_target_stays_inside(const Components& link, std::string_view target) {
  if (target.empty() || target.starts_with('/')) return false;
  // The number of folders above the link, hence how many ".." it may use; `link` must not be empty
  // or this wraps around. For lib/a/x the depth is 2: "../../b" passes, "../../../b" is refused,
  // and so is "b/../c", because it climbs after descending.
  std::size_t depth = link.size() - 1;
  bool descending = false;
  for (auto part : split(target)) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (descending || depth == 0) return false;
      --depth;
    } else {
      descending = true;
    }
  }
  return true;
}

class FolderWriter {
 public:
  explicit FolderWriter(Fd root) : root_(std::move(root)) {}

  // The folder that holds the entry's last component, reached without following any link. Archives
  // need not list every folder: missing ones are made on the way.
  Result<Fd> open_parent(const Components& components) const {
    // Starts from a duplicate, so that closing the returned descriptor leaves `root_` open for the
    // next entry.
    Fd current(::fcntl(root_.get(), F_DUPFD_CLOEXEC, 0));
    if (current.get() < 0) return fail(os_error());
    // Stops before the last component: for {"a", "b", "c"} it opens a, then b. Writing `i + 1 <`
    // keeps an empty list from underflowing.
    for (std::size_t i = 0; i + 1 < components.size(); ++i) {
      // EEXIST says only that the name is taken. The open below, with O_DIRECTORY and O_NOFOLLOW,
      // is what refuses a file or a link in that place.
      if (::mkdirat(current.get(), components[i].c_str(), 0700) != 0 && errno != EEXIST) {
        return fail(components[i] + ": " + os_error());
      }
      Fd next(::openat(current.get(), components[i].c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (next.get() < 0) return fail(components[i] + ": " + os_error());
      current = std::move(next);
    }
    return current;
  }

  Result<void> make_folder(const Components& components) const {
    if (components.empty()) return {};
    auto parent = open_parent(components);
    if (!parent) return fail(parent.error());
    if (::mkdirat(parent->get(), components.back().c_str(), 0700) == 0) return {};
    struct stat info {};
    // A folder may already exist because an earlier entry needed it as a parent. It is accepted
    // only when it is a real folder; the check does not follow links.
    if (errno == EEXIST &&
        ::fstatat(parent->get(), components.back().c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(info.st_mode)) {
      return {};
    }
    return fail(os_error());
  }

  Result<void> write_file(archive* reader, const Components& components, mode_t mode) const {
    auto parent = open_parent(components);
    if (!parent) return fail(parent.error());
    // Reduces the archive's mode to one bit of information: 0755 becomes 0700 and 0644 becomes
    // 0600, and set-user-ID bits are dropped.
    const mode_t own_mode = (mode & 0111) != 0 ? 0700 : 0600;
    // O_EXCL makes a second entry of the same name fail instead of overwriting or writing through
    // the first.
    Fd file(::openat(parent->get(), components.back().c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, own_mode));
    if (file.get() < 0) return fail(os_error());
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
      const la_ssize_t got = archive_read_data(reader, buffer.data(), buffer.size());
      if (got < 0) return fail(archive_message(reader));
      if (got == 0) return {};
      std::string_view bytes(buffer.data(), static_cast<std::size_t>(got));
      // `write` may take only part of the chunk, so the rest is offered again until nothing is
      // left.
      while (!bytes.empty()) {
        const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written < 0) return fail(os_error());
        bytes.remove_prefix(static_cast<std::size_t>(written));
      }
    }
  }

  Result<void> make_link(const Components& components, const char* target) const {
    auto parent = open_parent(components);
    if (!parent) return fail(parent.error());
    if (::symlinkat(target, parent->get(), components.back().c_str()) != 0) return fail(os_error());
    return {};
  }

  // Both names count from the destination, unlike a symbolic link's target, which counts from the
  // link's own folder. With flags 0, `linkat` links to a symbolic link itself and does not follow
  // it.
  Result<void> make_hard_link(const Components& components, const Components& existing) const {
    auto parent = open_parent(components);
    auto existing_parent = open_parent(existing);
    if (!parent) return fail(parent.error());
    if (!existing_parent) return fail(existing_parent.error());
    if (::linkat(existing_parent->get(), existing.back().c_str(), parent->get(),
                 components.back().c_str(), 0) != 0) {
      return fail(os_error());
    }
    return {};
  }

 private:
  Fd root_;
};

Result<void> extract_entry(archive* reader, archive_entry* entry, const FolderWriter& writer) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name != nullptr ? raw_name : "";
  auto components = entry_components(name);
  if (!components) return fail(components.error());
  // Tested before the file type, so that a hard link entry is linked and not written out as a file
  // of its own.
  if (const char* hard_link = archive_entry_hardlink(entry)) {
    auto existing = entry_components(hard_link);
    if (!existing) return fail(existing.error());
    if (components->empty() || existing->empty()) return unsafe(name, "link to the folder itself");
    return writer.make_hard_link(*components, *existing);
  }
  switch (archive_entry_filetype(entry)) {
    case AE_IFDIR:
      return writer.make_folder(*components);
    case AE_IFREG:
      if (components->empty()) return unsafe(name, "file without a name");
      return writer.write_file(reader, *components, archive_entry_perm(entry));
    case AE_IFLNK: {
      const char* target = archive_entry_symlink(entry);
      if (components->empty() || target == nullptr ||
          !link_target_stays_inside(*components, target)) {
        return unsafe(name, "link leaving the folder");
      }
      return writer.make_link(*components, target);
    }
    default:
      return unsafe(name, "device, pipe or socket");
  }
}

Result<void> extract_into(int archive_fd, const std::filesystem::path& destination) {
  std::unique_ptr<archive, ArchiveDeleter> reader(archive_read_new());
  if (!reader) return fail(std::string(kArchiveUnreadable));
  archive_read_support_filter_gzip(reader.get());
  archive_read_support_format_tar(reader.get());
  // The descriptor may already have been read to its end, for instance by a signature check, and
  // the reader starts at the current offset.
  if (::lseek(archive_fd, 0, SEEK_SET) != 0)
    return fail(std::string(kArchiveUnreadable) + ": " + os_error());
  if (archive_read_open_fd(reader.get(), archive_fd, 64 * 1024) != ARCHIVE_OK) {
    return fail(std::string(kArchiveUnreadable) + ": " + archive_message(reader.get()));
  }
  Fd root(::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return fail(std::string(kArchiveUnreadable) + ": " + os_error());
  const FolderWriter writer(std::move(root));
  archive_entry* entry = nullptr;
  for (;;) {
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) return {};
    // A mere warning from the library also ends the extraction, as only ARCHIVE_OK passes.
    if (status != ARCHIVE_OK)
      return fail(std::string(kArchiveUnreadable) + ": " + archive_message(reader.get()));
    if (auto done = extract_entry(reader.get(), entry, writer); !done) {
      // These messages already carry the entry's name and their own prefix; others get both added
      // here.
      if (done.error().starts_with(kArchiveEntryUnsafe)) return done;
      const char* name = archive_entry_pathname(entry);
      return fail(std::string(kArchiveUnreadable) + ": " + (name != nullptr ? name : "") + ": " +
                  done.error());
    }
  }
}

}  // namespace

Result<void> extract_application_archive(int archive_fd, const std::filesystem::path& destination) {
  // `mkdir` fails when the folder exists, and returning here, ahead of the cleanup below, keeps a
  // folder that this call did not make from being deleted.
  if (::mkdir(destination.c_str(), 0700) != 0)
    return fail(std::string(kArchiveUnreadable) + ": " + os_error());
  auto extracted = extract_into(archive_fd, destination);
  if (!extracted) {
    // A failed cleanup is ignored so that the caller still gets the extraction's own error.
    std::error_code ignored;
    std::filesystem::remove_all(destination, ignored);
  }
  return extracted;
}

}  // namespace nuvari
