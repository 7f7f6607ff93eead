// A program whose main thread ends while another of its threads runs on, as a daemon's may: the
// kernel then shows the process as a zombie in /proc, though it has not ended. It ignores SIGTERM,
// so only SIGKILL ends it, and once its main thread has ended it writes its number on a line.

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace {

// The state letter of this process, as /proc/self/stat shows it.
char own_state() {
  std::ifstream file("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const auto closing = text.rfind(')');
  return closing != std::string::npos && closing + 2 < text.size() ? text[closing + 2] : '?';
}

void* run_on(void*) {
  while (own_state() != 'Z') ::usleep(1000);
  std::printf("%d\n", static_cast<int>(::getpid()));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main() {
  ::signal(SIGTERM, SIG_IGN);
  pthread_t thread;
  if (::pthread_create(&thread, nullptr, &run_on, nullptr) != 0) return 1;
  ::pthread_exit(nullptr);
}
