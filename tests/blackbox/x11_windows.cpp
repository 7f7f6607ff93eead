#include "x11_windows.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <memory>

namespace nuvari::testing {
namespace {

struct DisplayClose {
  void operator()(Display* display) const { XCloseDisplay(display); }
};

// Xlib's own handler ends the process at the first error. Other clients (GTK, the webview) create
// and destroy windows of their own while the tree is read, so a listed window can be gone by the
// time it is asked about: that error is recorded here and the window passed over.
int last_x_error = Success;

int record_x_error(Display*, XErrorEvent* error) {
  last_x_error = error->error_code;
  return 0;
}

// Records the X errors of its scope instead of ending the process, then puts the previous
// handler back.
class XErrorTrap {
 public:
  XErrorTrap() : previous_(XSetErrorHandler(record_x_error)) {}
  ~XErrorTrap() { XSetErrorHandler(previous_); }
  XErrorTrap(const XErrorTrap&) = delete;
  XErrorTrap& operator=(const XErrorTrap&) = delete;

  void clear() { last_x_error = Success; }
  bool failed() const { return last_x_error != Success; }

 private:
  XErrorHandler previous_;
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

// The UTF-8 title (_NET_WM_NAME), which a title outside Latin-1 has only there.
std::optional<std::string> utf8_title(Display* display, ::Window window) {
  const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", True);
  const Atom utf8_atom = XInternAtom(display, "UTF8_STRING", True);
  if (name_atom == None || utf8_atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::string> title;
  if (XGetWindowProperty(display, window, name_atom, 0, 1024, False, utf8_atom, &type, &format, &count, &after,
                         &data) == Success &&
      type == utf8_atom && format == 8) {
    title.emplace(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  return title;
}

bool has_title(Display* display, ::Window window, const std::string& title) {
  char* name = nullptr;
  const bool named = XFetchName(display, window, &name) != 0 && name != nullptr && title == name;
  if (name != nullptr) XFree(name);
  return named || utf8_title(display, window) == title;
}

// The geometry of `window` when it belongs to `pid` and bears `title`; none otherwise, or when the
// window went away while it was read.
std::optional<XWindowGeometry> geometry_of(Display* display, ::Window window, pid_t pid, const std::string& title,
                                           XErrorTrap& errors) {
  errors.clear();
  if (window_pid(display, window) != static_cast<unsigned long>(pid) || !has_title(display, window, title)) {
    return std::nullopt;
  }
  XWindowAttributes attributes{};
  ::Window child = 0;
  int x = 0;
  int y = 0;
  if (XGetWindowAttributes(display, window, &attributes) == 0 ||
      XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) == 0) {
    return std::nullopt;
  }
  // Each call above waits for its reply, so an error on this window has been handled by now.
  if (errors.failed()) return std::nullopt;
  return XWindowGeometry{x, y, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
                         attributes.map_state == IsViewable};
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const XWindowGeometry& geometry) {
  return out << geometry.width << "x" << geometry.height << "+" << geometry.x << "+" << geometry.y
             << (geometry.viewable ? " shown" : " hidden");
}

std::optional<XWindowGeometry> x_window_geometry(pid_t pid, const std::string& title) {
  XErrorTrap errors;
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  ::Window root_return = 0;
  ::Window parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(display.get(), DefaultRootWindow(display.get()), &root_return, &parent, &children, &count) == 0) {
    return std::nullopt;
  }
  std::optional<XWindowGeometry> found;
  for (unsigned i = 0; i < count && !found; ++i) found = geometry_of(display.get(), children[i], pid, title, errors);
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace nuvari::testing
