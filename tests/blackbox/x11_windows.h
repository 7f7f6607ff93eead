#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>

namespace nuvari::testing {

// A top-level window as the X server has it: its place on the screen, its size and whether it is
// shown.
struct XWindowGeometry {
  int x = 0;
  int y = 0;
  unsigned width = 0;
  unsigned height = 0;
  bool viewable = false;
  bool operator==(const XWindowGeometry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const XWindowGeometry& geometry);

// The real geometry of the top-level window titled `title` that process `pid` owns, read from the
// X server of $DISPLAY; none while there is no such window. Without a window manager (Xvfb) the
// top-level windows are the root window's own children.
std::optional<XWindowGeometry> x_window_geometry(pid_t pid, const std::string& title);

}  // namespace nuvari::testing
