#include "platform/linux/file_credential_store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"
#include "platform/linux/credential_entry_lock.h"

namespace nuvari {
namespace {

std::string error_text(const std::string& what, const std::filesystem::path& path) {
  return "File store: " + what + " " + path.string() + ": " + std::strerror(errno);
}

// Closes a descriptor on every path out of a function.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting the error that a deferred write may only show here.
  bool close() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(fd, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return false;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// A key is used only from a regular file of the user's own that no one else may read: anything
// else may have been planted or read by another account, and is refused rather than trusted.
Result<void> check_key_file(int fd, const std::filesystem::path& path) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return fail(error_text("cannot read", path));
  const auto refuse = [&](const std::string& why) {
    return fail("File store: refusing " + path.string() + ": " + why);
  };
  if (!S_ISREG(info.st_mode)) return refuse("not a regular file");
  if (info.st_uid != ::geteuid()) return refuse("owned by another user");
  if ((info.st_mode & 0077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(info.st_mode & 07777));
    return refuse(std::string("open to other users (mode ") + mode + ")");
  }
  return {};
}

}  // namespace

FileCredentialStore::FileCredentialStore(std::filesystem::path folder)
    : folder_(std::move(folder)) {}

std::filesystem::path FileCredentialStore::entry_path(const CredentialEntry& entry) const {
  return folder_ / "credentials" / (entry.account + "." + entry.service);
}

Result<CredentialEntry> FileCredentialStore::entry(std::string_view service,
                                                   std::string_view account) const {
  return address_file_safe_entry(service, account);
}

Result<std::optional<std::string>> FileCredentialStore::read(const CredentialEntry& entry) {
  const auto path = entry_path(entry);
  // Non-blocking, so that a FIFO planted in place of a key cannot hang the open.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return fail(error_text("cannot open", path));
  }
  if (auto trusted = check_key_file(file.get(), path); !trusted) return fail(trusted.error());
  std::string text;
  char buffer[512];
  for (;;) {
    const auto count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      auto message = error_text("cannot read", path);
      std::memset(buffer, 0, sizeof buffer);
      return fail(message);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  std::memset(buffer, 0, sizeof buffer);
  return std::optional<std::string>{std::move(text)};
}

Result<void> FileCredentialStore::write(const CredentialEntry& entry, std::string_view text) {
  const auto path = entry_path(entry);
  const auto folder = path.parent_path();
  if (auto created = create_private_directories(folder); !created) {
    return fail("File store: cannot create folder " + folder.string() + ": " + created.error());
  }
  // A sibling that is renamed over the entry: a reader sees the old text or the new, never a part.
  std::string temporary = path.string() + ".XXXXXX";
  Descriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (file.get() < 0) return fail(error_text("cannot create", temporary));
  const auto discard = [&](const std::string& message) {
    ::unlink(temporary.c_str());
    return fail(message);
  };
  if (::fchmod(file.get(), 0600) != 0 || !write_all(file.get(), text) ||
      ::fsync(file.get()) != 0 || !file.close()) {
    return discard(error_text("cannot write", temporary));
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return discard(error_text("cannot replace", path));
  }
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() < 0 || ::fsync(directory.get()) != 0) {
    return fail(error_text("cannot sync", folder));
  }
  return {};
}

Result<std::unique_ptr<CredentialLock>> FileCredentialStore::lock(const CredentialEntry& entry) {
  auto locked = lock_credential_entry(folder_, entry);
  if (!locked) return fail("File store: " + locked.error());
  return locked;
}

}  // namespace nuvari
