#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace nuvari::testing {

// A cgroup of the v1 freezer of the test's own: what it freezes neither runs nor ends, not even on
// SIGKILL, as a process in uninterruptible sleep, until it is thawed. Thawed and removed with the
// object. Needs root and the v1 freezer (available()).
class FrozenCgroup {
 public:
  static constexpr const char* kHierarchy = "/sys/fs/cgroup/freezer";
  static bool available() {
    return ::geteuid() == 0 && std::filesystem::exists(std::string(kHierarchy) + "/cgroup.procs");
  }

  FrozenCgroup() : path_(std::string(kHierarchy) + "/" + std::string(kPrefix) + std::to_string(::getpid())) {
    thaw_those_left_behind();
    std::filesystem::create_directory(path_);
  }
  ~FrozenCgroup() {
    thaw();
    // The thawed processes leave the cgroup as they end.
    for (int tries = 0; tries < 200 && ::rmdir(path_.c_str()) != 0; ++tries) ::usleep(10000);
  }
  FrozenCgroup(const FrozenCgroup&) = delete;
  FrozenCgroup& operator=(const FrozenCgroup&) = delete;

  // Moves process `pid` into the cgroup and freezes it.
  bool freeze(pid_t pid) const {
    return write(path_ / "cgroup.procs", std::to_string(pid)) &&
           write(path_ / "freezer.state", "FROZEN");
  }
  void thaw() const { write(path_ / "freezer.state", "THAWED"); }

 private:
  static constexpr std::string_view kPrefix = "nuvari-test-";

  // A test killed while it froze a process ran no destructor: what it froze would stay so for
  // good. Its cgroup, named by a test process that has ended, is thawed and removed here.
  static void thaw_those_left_behind() {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(kHierarchy, error)) {
      const std::string name = entry.path().filename().string();
      if (!name.starts_with(kPrefix)) continue;
      const std::string owner = name.substr(kPrefix.size());
      if (std::filesystem::exists("/proc/" + owner, error)) continue;
      write(entry.path() / "freezer.state", "THAWED");
      for (int tries = 0; tries < 200 && ::rmdir(entry.path().c_str()) != 0; ++tries) ::usleep(10000);
    }
  }

  static bool write(const std::filesystem::path& file, const std::string& text) {
    std::ofstream stream(file);
    stream << text;
    stream.flush();
    return static_cast<bool>(stream);
  }
  std::filesystem::path path_;
};

}  // namespace nuvari::testing
