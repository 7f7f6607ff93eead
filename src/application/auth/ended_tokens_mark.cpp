#include "application/auth/ended_tokens_mark.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

namespace nuvari {
namespace {

constexpr const char* kMarkSuffix = ".tokens-to-delete";
// The environment's copy of a mark for the program that an update's restart runs.
constexpr const char* kHandedOverMark = "NUVARI_ENDED_TOKENS_MARK";

std::filesystem::path mark_path(const std::filesystem::path& database) {
  auto path = database;
  path += kMarkSuffix;
  return path;
}

Result<void> marking_failed(int error) {
  return fail("the token set could not be marked for deletion: " + std::string(std::strerror(error)));
}

// Writes all of `text` to `fd`, syncs and closes it; errno's value when a step fails.
std::optional<int> write_sync_close(int fd, const std::string& text) {
  std::optional<int> failure;
  for (std::size_t done = 0; done < text.size() && !failure;) {
    const auto written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0 && errno != EINTR) failure = errno;
    if (written > 0) done += static_cast<std::size_t>(written);
  }
  if (!failure && ::fsync(fd) != 0) failure = errno;
  if (::close(fd) != 0 && !failure) failure = errno;
  return failure;
}

// Replaces the mark with `text` through a synced temporary sibling and a rename, and syncs the
// folder.
Result<void> replace_mark(const std::filesystem::path& database, const std::string& text) {
  const auto mark = mark_path(database);
  std::string temporary = mark.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return marking_failed(errno);
  auto failure = write_sync_close(fd, text);
  if (!failure && ::rename(temporary.c_str(), mark.c_str()) != 0) failure = errno;
  if (failure) {
    ::unlink(temporary.c_str());
    return marking_failed(*failure);
  }
  const int folder = ::open(mark.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return marking_failed(errno);
  if (auto synced = write_sync_close(folder, {})) return marking_failed(*synced);
  return {};
}

}  // namespace

std::optional<std::string> read_ended_tokens_mark(const std::filesystem::path& database) {
  const auto path = mark_path(database);
  std::error_code error;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, error))) return std::nullopt;
  std::ifstream file(path, std::ios::binary);
  // A mark that cannot be read still says that the stored set ended.
  if (!file) return std::string();
  std::string name(std::istreambuf_iterator<char>(file), {});
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

Result<void> write_ended_tokens_mark(const std::filesystem::path& database, const std::string& name) {
  auto named = replace_mark(database, name.empty() ? name : name + "\n");
  if (named || name.empty()) return named;
  // A full disk refuses the name's byte, yet may still take an empty file: that ends whatever set is
  // stored, which is this one until the next sign-in's write removes the mark.
  if (auto empty = replace_mark(database, {}); empty) return empty;
  return named;
}

// A mark that cannot be removed errs on the safe side: a named one names a row that a later write
// replaced, or one that is gone, and ends nothing else; an empty one ends the set stored at the next
// start, a later sign-in's too, which is then signed out rather than an ended set loaded.
void remove_ended_tokens_mark(const std::filesystem::path& database) {
  std::error_code ignored;
  std::filesystem::remove(mark_path(database), ignored);
}

void hand_over_ended_tokens_mark(const std::string& name) {
  ::setenv(kHandedOverMark, name.c_str(), 1);
}

std::optional<std::string> take_handed_over_ended_tokens_mark() {
  const char* value = std::getenv(kHandedOverMark);
  if (value == nullptr) return std::nullopt;
  std::string name(value);
  // Nobody else is given it: the MCP runtime and other children start later.
  ::unsetenv(kHandedOverMark);
  return name;
}

}  // namespace nuvari
