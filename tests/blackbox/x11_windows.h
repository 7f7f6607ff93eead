#pragma once

#include <sys/types.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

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

// What a window manager is told about a top-level window, and what it tells back, as the X server
// holds the properties.
struct XWindowHints {
  // _MOTIF_WM_HINTS: flags, functions, decorations, input mode, status; none without the property.
  std::optional<std::vector<long>> motif;
  // _NET_WM_WINDOW_TYPE and _NET_WM_ALLOWED_ACTIONS, as atom names.
  std::vector<std::string> window_type;
  std::vector<std::string> allowed_actions;
};

// The _MOTIF_WM_HINTS flag and function bits.
inline constexpr long kMotifFunctionsFlag = 1L << 0;
inline constexpr long kMotifDecorationsFlag = 1L << 1;
inline constexpr long kMotifFunctionAll = 1L << 0;
inline constexpr long kMotifFunctionResize = 1L << 1;
inline constexpr long kMotifFunctionMove = 1L << 2;
inline constexpr long kMotifFunctionMinimize = 1L << 3;
inline constexpr long kMotifFunctionMaximize = 1L << 4;
inline constexpr long kMotifFunctionClose = 1L << 5;

// The real geometry of the top-level window titled `title` that process `pid` owns, read from the
// X server of $DISPLAY; none while there is no such window. The window is looked for in the whole
// tree: a window manager puts it into a frame of its own.
std::optional<XWindowGeometry> x_window_geometry(pid_t pid, const std::string& title);

// The hints of that window; none while there is no such window.
std::optional<XWindowHints> x_window_hints(pid_t pid, const std::string& title);

// Gives the keyboard focus to the window of `pid` titled `title` and presses and releases `key` (a
// keysym name such as "Return") through the XTEST extension, as the user's keyboard would; false
// while there is no such window.
bool x_press_key(pid_t pid, const std::string& title, const std::string& key);

// The titles of the top-level windows mapped on $DISPLAY from the object's making on, as far as
// they can still be read when asked (a window gone by then counts with an empty title). Without a
// window manager only: one maps its own frames instead.
class XMapRecorder {
 public:
  XMapRecorder();
  ~XMapRecorder();
  XMapRecorder(const XMapRecorder&) = delete;
  XMapRecorder& operator=(const XMapRecorder&) = delete;
  bool connected() const { return display_ != nullptr; }
  std::vector<std::string> mapped_titles();

 private:
  void* display_;
  std::vector<std::string> titles_;
};

// A connection to the X server of $DISPLAY held open for the object's life. The server resets each
// time its last client leaves and turns away whoever connects meanwhile: a test that starts
// clients of its own (a window manager) holds one.
class XServerHold {
 public:
  XServerHold();
  ~XServerHold();
  XServerHold(const XServerHold&) = delete;
  XServerHold& operator=(const XServerHold&) = delete;
  bool connected() const { return display_ != nullptr; }

 private:
  void* display_;
};

// The name of the window manager that runs on $DISPLAY (by its _NET_SUPPORTING_WM_CHECK window);
// none while no EWMH window manager runs.
std::optional<std::string> x_window_manager_name();

}  // namespace nuvari::testing
