// install-copilot-managed-settings ORIGIN: installs GitHub Copilot's machine-wide managed settings.
// The new file arrives on standard input and replaces /etc/github-copilot/managed-settings.json
// (0644, owned by root), but only when it is what the agent writes: the settings as they stand with
// their "telemetry" replaced by the agent's object, which names the packaged executable as
// Copilot's header provider and an https endpoint at ORIGIN (check_copilot_managed_settings). Any
// process of the user can start this through pkexec, and the administrator's prompt shows the
// command line but not the content: the endpoint's origin is the one thing the administrator
// approves, and whatever else arrives is refused and nothing is written. The packaged executable
// that the settings have every account's Copilot run must be root's alone, as the agent checked
// before it asked.
//
// Only a build with test hooks moves the machine (the settings folder and the packaged executable)
// below another root (machine_root.h).
// Exit status: 0 written; 1 refused or failed, with the old file left as it was.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "application/tool_config/copilot_settings_document.h"
#include "copilot_settings_helper/machine_root.h"
#include "support/result.h"

namespace nuvari {
namespace {

constexpr std::size_t kMaxContentBytes = 30000;
constexpr char kSettingsFolder[] = "/etc/github-copilot";
constexpr char kSettingsFile[] = "managed-settings.json";

std::string with_reason(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Up to `limit` + 1 bytes of `fd`, so that a caller can tell an overlong input.
Result<std::string> read_at_most(int fd, std::size_t limit) {
  std::string content;
  char buffer[4096];
  while (content.size() <= limit) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(with_reason("cannot read"));
    }
    content.append(buffer, static_cast<std::size_t>(count));
  }
  if (content.size() > limit + 1) content.resize(limit + 1);
  return content;
}

Result<std::string> read_new_settings() {
  auto content = read_at_most(STDIN_FILENO, kMaxContentBytes);
  if (!content) return fail("cannot read the new settings: " + content.error());
  if (content->empty() || content->size() > kMaxContentBytes)
    return fail("the new settings are empty or too large");
  return content;
}

// Whoever controls the folder controls what Copilot runs as every user: it must be a real folder,
// never a link to somewhere else. False when it does not exist yet.
Result<bool> settings_folder_exists(const std::string& folder) {
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(with_reason("cannot look at the folder"));
  }
  if (S_ISLNK(info.st_mode)) return fail("the folder is a symbolic link");
  if (!S_ISDIR(info.st_mode)) return fail("the folder is no folder");
  return true;
}

// The settings file as it stands, none when there is none.
Result<std::optional<std::string>> read_current_settings(const std::string& folder) {
  auto exists = settings_folder_exists(folder);
  if (!exists) return fail(std::move(exists.error()));
  if (!*exists) return std::optional<std::string>();
  const auto path = folder + "/" + kSettingsFile;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fail(with_reason("cannot open the current settings"));
  }
  struct stat info {};
  Result<std::string> content = fail("the current settings are no regular file");
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode))
    content = read_at_most(fd, static_cast<std::size_t>(info.st_size));
  ::close(fd);
  if (!content) return fail(std::move(content.error()));
  return std::optional<std::string>(std::move(*content));
}

// Creates the folder (and what leads to it) when missing, and makes it root's, mode 0755.
Result<void> prepare_folder(const std::string& folder) {
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
  if (error || (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST))
    return fail("cannot create the folder");
  auto exists = settings_folder_exists(folder);
  if (!exists) return fail(std::move(exists.error()));
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(with_reason("cannot open the folder"));
  Result<void> done;
  if (::fchown(fd, 0, 0) != 0) {
    done = fail(with_reason("cannot give the folder to root"));
  } else if (::fchmod(fd, 0755) != 0) {
    done = fail(with_reason("cannot set the folder's mode"));
  }
  ::close(fd);
  return done;
}

Result<void> write_fully(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(with_reason("cannot write the temporary file"));
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return {};
}

// Through a temporary sibling, root's and 0644 before the rename, so that Copilot reads the old
// file or the new one, whole.
Result<void> replace_settings(const std::string& folder, std::string_view content) {
  std::string temporary = folder + "/.managed-settings.json.XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return fail(with_reason("cannot create a temporary file"));
  auto written = write_fully(fd, content);
  if (written && ::fchown(fd, 0, 0) != 0)
    written = fail(with_reason("cannot give the new settings to root"));
  if (written && ::fchmod(fd, 0644) != 0)
    written = fail(with_reason("cannot set the new settings' mode"));
  if (written && ::fsync(fd) != 0) written = fail(with_reason("cannot write the temporary file"));
  if (::close(fd) != 0 && written) written = fail(with_reason("cannot write the temporary file"));
  const auto target = folder + "/" + kSettingsFile;
  if (written && ::rename(temporary.c_str(), target.c_str()) != 0)
    written = fail(with_reason("cannot replace the settings"));
  if (!written) ::unlink(temporary.c_str());
  return written;
}

Result<void> install(std::string_view approved_origin) {
  const auto root = machine_root();
  const auto folder = root + kSettingsFolder;
  const auto product_folder = root + std::string(kProductFolder);
  auto content = read_new_settings();
  if (!content) return fail(std::move(content.error()));
  if (!is_root_held_install(product_folder)) {
    return fail("refused: the packaged executable " + packaged_executable(product_folder).string() +
                ", its folder or the product folder is not root's alone, or is a symbolic link");
  }
  auto current = read_current_settings(folder);
  if (!current) return fail(std::move(current.error()));
  auto allowed = check_copilot_managed_settings(
      *content, *current, packaged_executable(product_folder), approved_origin);
  if (!allowed) return fail("refused: " + allowed.error());
  if (auto prepared = prepare_folder(folder); !prepared) return prepared;
  return replace_settings(folder, *content);
}

}  // namespace
}  // namespace nuvari

int main(int argc, char** argv) {
  // pkexec may have asked on a terminal, whose Ctrl+C, Ctrl+\ and Ctrl+Z reach this process too
  // (the kernel does not check a terminal's signals against the account): none of them cuts the
  // install short or holds it, so that a run the user dismissed has written nothing.
  sigset_t terminal_signals;
  sigemptyset(&terminal_signals);
  for (const int signal : {SIGINT, SIGQUIT, SIGTSTP}) sigaddset(&terminal_signals, signal);
  ::sigprocmask(SIG_BLOCK, &terminal_signals, nullptr);
  ::umask(022);
  if (argc != 2) {
    std::fputs(
        "usage: install-copilot-managed-settings ORIGIN (the https origin of the telemetry "
        "endpoint)\n",
        stderr);
    return 1;
  }
  auto installed = nuvari::install(argv[1]);
  if (installed) return 0;
  std::fprintf(stderr, "install-copilot-managed-settings: %s\n", installed.error().c_str());
  return 1;
}
