// Reading the top-level windows while another client creates and destroys its own, as GTK and the
// webview do while the panel starts.

#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "x11_windows.h"

// After GoogleTest: Xlib's macros (None, Bool) would rename GoogleTest's own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace nuvari::testing {
namespace {

// A top-level window of this process's own, named and placed as given, on its own connection.
::Window create_window(Display* display, const char* title, int x, int y) {
  XSetWindowAttributes attributes{};
  attributes.override_redirect = True;
  const ::Window window = XCreateWindow(display, DefaultRootWindow(display), x, y, 120, 80, 0, CopyFromParent,
                                        InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
  XStoreName(display, window, title);
  const unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(display, window, XInternAtom(display, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(&pid), 1);
  return window;
}

TEST(XWindowsTest, WindowsDestroyedWhileTheTreeIsReadArePassedOver) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  const ::Window panel = create_window(display, "panel", 40, 30);
  XMapWindow(display, panel);
  XSync(display, False);

  // Short-lived windows of the same process, kept below the panel so that each reading meets them
  // first, with the same owner and another title.
  std::atomic<bool> stop{false};
  std::thread churn([&stop] {
    Display* own = XOpenDisplay(nullptr);
    while (!stop) {
      const ::Window passing = create_window(own, "passing", 0, 0);
      XMapWindow(own, passing);
      XLowerWindow(own, passing);
      XSync(own, False);
      XDestroyWindow(own, passing);
      XSync(own, False);
    }
    XCloseDisplay(own);
  });

  const XWindowGeometry expected{40, 30, 120, 80, true};
  int found = 0;
  for (int reading = 0; reading < 500; ++reading) {
    if (x_window_geometry(::getpid(), "panel") == expected) ++found;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(found, 500);
  EXPECT_EQ(x_window_geometry(::getpid(), "passing"), std::nullopt);
  XCloseDisplay(display);
}

}  // namespace
}  // namespace nuvari::testing
