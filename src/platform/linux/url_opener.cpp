#include "platform/url_opener.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <string>
#include <thread>

#include <glib.h>

#include "support/start_thread.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

// xdg-open returns once the browser is launched; one that takes longer runs the browser in the
// foreground, and counts as opened.
constexpr int kLaunchDeadlineMs = 3000;

// Reaps a child that outlived the deadline without holding up the caller. Without a thread for it
// the child stays a zombie until the agent ends, which harms nothing.
void reap_later(pid_t pid) {
  auto reaper = start_thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  });
  if (reaper) reaper->detach();
}

// Waits up to the deadline for xdg-open's exit status; its failure is the handler's failure.
Result<void> wait_for_launch(pid_t pid) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    reap_later(pid);
    return {};
  }
  pollfd exited{fd, POLLIN, 0};
  int ready = 0;
  while ((ready = ::poll(&exited, 1, kLaunchDeadlineMs)) < 0 && errno == EINTR) {
  }
  ::close(fd);
  if (ready <= 0) {
    reap_later(pid);
    return {};
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return {};
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return fail("xdg-open could not open the address (exit status " + std::to_string(code) + ")");
}

class XdgUrlOpener final : public UrlOpener {
 public:
  Result<void> open(const std::string& url) override {
    char* argv[] = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()), nullptr};
    GError* error = nullptr;
    GPid pid = 0;
    // The URL is one argument and no shell ever sees it; the child is reaped here, not by GLib.
    if (!g_spawn_async(nullptr, argv, nullptr,
                       static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                       nullptr, &pid, &error)) {
      std::string message = error != nullptr ? error->message : "xdg-open failed";
      g_clear_error(&error);
      return fail(message);
    }
    return wait_for_launch(pid);
  }
};

class RecordingUrlOpener final : public UrlOpener {
 public:
  explicit RecordingUrlOpener(std::filesystem::path file) : file_(std::move(file)) {}
  Result<void> open(const std::string& url) override {
    std::ofstream out(file_, std::ios::app | std::ios::binary);
    out << url << '\n';
    if (!out) return fail("cannot record the URL in " + file_.string());
    return {};
  }

 private:
  std::filesystem::path file_;
};

}  // namespace

std::unique_ptr<UrlOpener> make_url_opener() {
  if (const auto& file = test_config().opened_urls_file) return std::make_unique<RecordingUrlOpener>(*file);
  return std::make_unique<XdgUrlOpener>();
}

}  // namespace nuvari
