/*
 * Reads the machine's policy, two optional strings, from a JSON file that counts only when root
 * owns it and neither group nor others may write it. A file that is absent, refused, too large or
 * no JSON object gives an empty policy, so a caller can't tell these cases apart.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/machine_policy.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

constexpr off_t kMaxPolicyBytes = 64 * 1024;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The file's bytes when it may speak for the administrator. The checks run on the opened file, so
// a file swapped after the check is never read.
std::optional<std::string> read_trusted_file(const std::filesystem::path& path) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which the S_ISREG
  // check then turns away.
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return std::nullopt;
  struct stat status {};
  if (fstat(file.get(), &status) != 0) return std::nullopt;
  if (!S_ISREG(status.st_mode) || status.st_uid != 0 || (status.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return std::nullopt;
  }
  if (status.st_size > kMaxPolicyBytes) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t count = read(file.get(), buffer, sizeof buffer);
    if (count < 0) return std::nullopt;
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
    // Checked again while reading, since the file may grow after fstat.
    if (text.size() > static_cast<std::size_t>(kMaxPolicyBytes)) return std::nullopt;
  }
  return text;
}

std::optional<std::string> string_member(const nlohmann::json& object, const char* key) {
  const auto found = object.find(key);
  // A member of another type counts as absent and leaves the other member usable.
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

}  // namespace

RegistryPolicy read_policy_file(const std::filesystem::path& path) {
  const auto text = read_trusted_file(path);
  if (!text) return {};
  // The false turns parse exceptions off: malformed text comes back as a discarded value.
  const auto json = nlohmann::json::parse(*text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return {};
  return {string_member(json, "managerUrl"), string_member(json, "organizationCode")};
}

RegistryPolicy read_policy_registry() { return read_policy_file(system_path("/etc/nuvari/desktop-policy.json")); }

}  // namespace nuvari
