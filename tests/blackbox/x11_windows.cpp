#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace nuvari::testing {
namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

std::optional<unsigned long> window_pid(Display* display, ::Window window) {
  const Atom pid_atom = XInternAtom(display, "_NET_WM_PID", True);
  if (pid_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> pid;
  if (XGetWindowProperty(display, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      type == XA_CARDINAL && format == 32 && count == 1) {
    pid = *reinterpret_cast<unsigned long*>(data);
  }
  if (data != nullptr) XFree(data);
  return pid;
}

bool has_title(Display* display, ::Window window, const std::string& title) {
  char* name = nullptr;
  const bool named = XFetchName(display, window, &name) != 0 && name != nullptr && title == name;
  if (name != nullptr) XFree(name);
  return named;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const XWindowGeometry& geometry) {
  return out << geometry.width << "x" << geometry.height << "+" << geometry.x << "+" << geometry.y
             << (geometry.viewable ? " shown" : " hidden");
}

std::optional<XWindowGeometry> x_window_geometry(pid_t pid, const std::string& title) {
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  const ::Window root = DefaultRootWindow(display.get());
  ::Window root_return = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display.get(), root, &root_return, &parent, &children, &count) == 0) return std::nullopt;
  std::optional<XWindowGeometry> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    const ::Window window = children[i];
    if (window_pid(display.get(), window) != static_cast<unsigned long>(pid) || !has_title(display.get(), window, title)) {
      continue;
    }
    XWindowAttributes attributes{};
    ::Window child = 0;
    int x = 0;
    int y = 0;
    if (XGetWindowAttributes(display.get(), window, &attributes) == 0 ||
        XTranslateCoordinates(display.get(), window, root, 0, 0, &x, &y, &child) == 0) {
      continue;
    }
    found = XWindowGeometry{x, y, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
                            attributes.map_state == IsViewable};
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace nuvari::testing
