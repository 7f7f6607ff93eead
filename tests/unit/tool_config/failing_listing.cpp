#include "failing_listing.h"

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>

namespace {

std::mutex armed_mutex;
std::string armed_folder;  // empty: nothing fails
int entries_left = 0;

std::string folder_of(DIR* directory) {
  char target[4096];
  const auto link = "/proc/self/fd/" + std::to_string(::dirfd(directory));
  const auto length = ::readlink(link.c_str(), target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

}  // namespace

// This executable's readdir comes before the C library's for every caller in the process
// (libstdc++'s directory iterators included).
extern "C" dirent* readdir(DIR* directory) {
  using Readdir = dirent* (*)(DIR*);
  static const auto real = reinterpret_cast<Readdir>(::dlsym(RTLD_NEXT, "readdir"));
  {
    std::lock_guard lock(armed_mutex);
    if (!armed_folder.empty() && folder_of(directory) == armed_folder) {
      if (entries_left == 0) {
        errno = EIO;
        return nullptr;
      }
      --entries_left;
    }
  }
  return real(directory);
}

namespace nuvari::testing {

FailingListing::FailingListing(const std::filesystem::path& folder, int entries) {
  std::lock_guard lock(armed_mutex);
  armed_folder = std::filesystem::canonical(folder).string();
  entries_left = entries;
}

FailingListing::~FailingListing() {
  std::lock_guard lock(armed_mutex);
  armed_folder.clear();
}

}  // namespace nuvari::testing
