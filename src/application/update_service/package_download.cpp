/*
 * Streams an update package to a temporary file and hands out its path only after the signature
 * has been checked. The HTTP callbacks share the status, the byte count and a refusal text with
 * the code after `send`, which turns them into the final error. `PackageFile` deletes the file on
 * every early return, and only `keep`, called last, lets it stay. The signature check reads the
 * file back through the same descriptor, so it covers what was written to disk.
 */
#include "application/update_service/package_download.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/folders.h"

namespace nuvari {
namespace {

// Owns the file descriptor of the package being written; the file is removed unless kept.
class PackageFile {
 public:
  PackageFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  // Deleting the copies also leaves the class without moves, so exactly one object closes and
  // unlinks. That is why `create_package_file` builds it in place inside the result.
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }
  // Only cancels the unlink; the descriptor is still closed by the destructor.
  std::filesystem::path keep() {
    kept_ = true;
    return path_;
  }

 private:
  int fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

// Repeats after partial writes and interrupted calls, so success means that all bytes were
// accepted.
Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return fail(std::string(std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

std::optional<std::uint64_t> content_length(const HttpResponseHead& head) {
  auto field = head.header("Content-Length");
  // At most 19 digits are read: the largest such number, just under 10^19, fits in 64 bits, so the
  // sum below cannot overflow. A longer, empty or non-numeric value counts as not announced.
  if (!field || field->empty() || field->size() > 19) return std::nullopt;
  std::uint64_t length = 0;
  for (char c : *field) {
    if (c < '0' || c > '9') return std::nullopt;
    length = length * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return length;
}

constexpr std::string_view kPackageFilePrefix = "update-package-";

Result<PackageFile> create_package_file(const std::filesystem::path& folder) {
  if (auto made = create_private_directories(folder); !made) return fail(made.error());
  // `mkostemp` replaces the six X in this buffer, so `name` holds the real file name only after
  // the call.
  std::string name = (folder / (std::string(kPackageFilePrefix) + "XXXXXX")).string();
  // mkostemp creates the file 0600 with O_EXCL, so no link or earlier file can be written through.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return fail(std::string(std::strerror(errno)));
  return Result<PackageFile>(tl::in_place, fd, std::filesystem::path(name));
}

}  // namespace

Result<void> verify_package_file(int fd, const UpdateManifest& manifest,
                                 const MinisignPublicKey& key) {
  // After a download the offset stands at the end of the file; without the rewind the digest would
  // cover no bytes.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(std::string(std::strerror(errno)));
  MinisignDigest digest;
  std::array<char, 64 * 1024> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::string(std::strerror(errno)));
    if (got == 0) break;
    digest.update(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
  }
  return verify_minisign_digest(key, digest.finish(), manifest.signature_file,
                                update_trusted_comment(manifest.version_text));
}

Result<std::filesystem::path> download_update_package(const HttpClient& http,
                                                      const UpdateManifest& manifest,
                                                      const MinisignPublicKey& key,
                                                      const std::filesystem::path& folder,
                                                      const DownloadObserver& observer,
                                                      const PackageDownloadLimits& limits) {
  auto file = create_package_file(folder);
  if (!file) return fail(std::string(kPackageDownloadFailed) + ": " + file.error());
  std::uint16_t status = 0;
  std::uint64_t received = 0;
  // Remembers why `on_body` stopped the transfer, so that this reason is reported in place of the
  // client's own error.
  std::optional<std::string> refusal;
  HttpRequest request;
  request.url = manifest.package_url.href();
  request.connect_timeout = limits.connect_timeout;
  request.stall_timeout = limits.stall_timeout;
  // Runs before the body arrives and stores the status that `on_body` needs. Observers hear of a
  // start only for a 200.
  request.on_head = [&](const HttpResponseHead& head) {
    status = head.status;
    if (status == 200 && observer.started) observer.started(content_length(head));
  };
  request.on_body = [&](std::string_view bytes) -> Result<void> {
    if (status != 200)
      refusal = std::string(kPackageDownloadFailed) + " (HTTP " + std::to_string(status) + ")";
    received += bytes.size();
    // Counted before the chunk is written, so the file cannot grow past the limit. Exactly 512 MiB
    // passes under the default; one byte more is refused. The announced length plays no part in
    // this.
    if (!refusal && received > limits.max_package_bytes) refusal = std::string(kPackageTooLarge);
    if (refusal) return fail(*refusal);
    if (auto written = write_all(file->fd(), bytes); !written) return written;
    if (observer.progress) observer.progress(bytes.size());
    return {};
  };
  auto response = http.send(request);
  if (!response && refusal) return fail(*refusal);
  if (!response) return fail(std::string(kPackageDownloadFailed) + ": " + response.error());
  // A reply with another status and no body does not reach the refusal in `on_body`, so the status
  // is checked again here.
  if (response->head.status != 200) {
    return fail(std::string(kPackageDownloadFailed) + " (HTTP " +
                std::to_string(response->head.status) + ")");
  }
  // Must come before `finished` and `keep`: a failure here returns while the file is still marked
  // for deletion.
  if (auto verified = verify_package_file(file->fd(), manifest, key); !verified)
    return fail(verified.error());
  if (observer.finished) observer.finished();
  return file->keep();
}

void remove_leftover_packages(const std::filesystem::path& folder) {
  std::error_code error;
  // A missing folder sets `error` and the loop does not run; an error while stepping ends it
  // quietly.
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
       entry.increment(error)) {
    if (!entry->path().filename().string().starts_with(kPackageFilePrefix)) continue;
    std::error_code ignored;
    // `is_regular_file` follows links, so links are excluded separately. Failing to remove one
    // file does not stop the others.
    if (entry->is_regular_file(ignored) && !entry->is_symlink(ignored)) std::filesystem::remove(entry->path(), ignored);
  }
}

}  // namespace nuvari
