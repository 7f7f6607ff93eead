#include <csignal>

#include "main/dispatch.h"

int main(int argc, char** argv) {
  // A closed standard output or a child that died must not end the agent: writes fail instead.
  std::signal(SIGPIPE, SIG_IGN);
  const nuvari::Arguments arguments(argv, argv + argc);
  return nuvari::dispatch_command_line(arguments);
}
