// Writes to the file that NUVARI_START_STATE_REPORT names the state this program started in,
// before it changes any of it: the signals it blocks and ignores, as /proc shows them, whether it
// leads a process group of its own, and a session (StartStateReport, start_state.h). Then it
// prints a version, so that it stands in for any program the agent starts, `gemini --version` as
// well. A shell cannot report this: dash clears its signal mask as it starts, and bash ignores
// SIGQUIT and blocks SIGCHLD around its commands.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

int main() {
  const char* report = std::getenv("NUVARI_START_STATE_REPORT");
  if (report == nullptr) return 2;
  std::ifstream status("/proc/self/status");
  std::ofstream out(report);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) == 0 || line.rfind("SigIgn:", 0) == 0) out << line << '\n';
  }
  out << (::getpgrp() == ::getpid() ? "leads its own group" : "in its parent's group") << '\n';
  if (::getsid(0) == ::getpid()) out << "leads its own session\n";
  out.close();
  std::puts("0.70.0");
  return out ? 0 : 1;
}
