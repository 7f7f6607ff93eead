// The GTK tests need a display and a session bus of their own: each run re-executes itself under
// xvfb-run and dbus-run-session (listing the tests needs neither).

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  bool listing = false;
  for (int i = 1; i < argc; ++i) listing = listing || std::string_view(argv[i]) == "--gtest_list_tests";
  if (!listing && std::getenv("NUVARI_UNDER_XVFB") == nullptr) {
    ::setenv("NUVARI_UNDER_XVFB", "1", 1);
    // Parallel runs each look for a free display from a number of their own, so they rarely race.
    std::string first_display = std::to_string(100 + ::getpid() % 20000);
    std::vector<char*> wrapped{const_cast<char*>("xvfb-run"), const_cast<char*>("-a"), const_cast<char*>("-n"),
                               first_display.data(), const_cast<char*>("-s"),
                               const_cast<char*>("-screen 0 1280x800x24"), const_cast<char*>("dbus-run-session"),
                               const_cast<char*>("--")};
    for (int i = 0; i < argc; ++i) wrapped.push_back(argv[i]);
    wrapped.push_back(nullptr);
    ::execvp(wrapped[0], wrapped.data());
    std::fprintf(stderr, "cannot run xvfb-run: %s\n", std::strerror(errno));
    return 1;
  }
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
