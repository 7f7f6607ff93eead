#include "x11_windows.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <memory>
#include <string>
#include <vector>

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

// The 32-bit items of a window's property (in Xlib's client form, one long each); none without the
// property, or when the window went away.
std::optional<std::vector<unsigned long>> property_items(Display* display, ::Window window, const char* name) {
  const Atom atom = XInternAtom(display, name, True);
  if (atom == None) return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  std::optional<std::vector<unsigned long>> items;
  if (XGetWindowProperty(display, window, atom, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                         &data) == Success &&
      type != None && format == 32) {
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.emplace(values, values + count);
  }
  if (data != nullptr) XFree(data);
  return items;
}

std::vector<std::string> atom_names(Display* display, ::Window window, const char* name) {
  std::vector<std::string> names;
  for (const unsigned long atom : property_items(display, window, name).value_or(std::vector<unsigned long>{})) {
    char* text = XGetAtomName(display, atom);
    if (text == nullptr) continue;
    names.emplace_back(text);
    XFree(text);
  }
  return names;
}

std::optional<unsigned long> window_pid(Display* display, ::Window window) {
  auto items = property_items(display, window, "_NET_WM_PID");
  if (!items || items->size() != 1) return std::nullopt;
  return items->front();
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

// The Latin-1 title (WM_NAME).
std::optional<std::string> wm_name(Display* display, ::Window window) {
  char* name = nullptr;
  std::optional<std::string> title;
  if (XFetchName(display, window, &name) != 0 && name != nullptr) title = name;
  if (name != nullptr) XFree(name);
  return title;
}

bool has_title(Display* display, ::Window window, const std::string& title) {
  return wm_name(display, window) == title || utf8_title(display, window) == title;
}

// The window of `pid` titled `title`, looked for depth first below `parent`; windows that go away
// while they are read are passed over.
std::optional<::Window> find_window(Display* display, ::Window parent, pid_t pid, const std::string& title,
                                    XErrorTrap& errors) {
  ::Window root_return = 0;
  ::Window parent_return = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  errors.clear();
  if (XQueryTree(display, parent, &root_return, &parent_return, &children, &count) == 0) return std::nullopt;
  std::optional<::Window> found;
  for (unsigned i = 0; i < count && !found; ++i) {
    errors.clear();
    const bool match =
        window_pid(display, children[i]) == static_cast<unsigned long>(pid) && has_title(display, children[i], title);
    // Each call above waits for its reply, so an error on this window has been handled by now.
    if (match && !errors.failed()) {
      found = children[i];
    } else {
      found = find_window(display, children[i], pid, title, errors);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Runs `read` on the window of `pid` titled `title` on a connection of its own; none while there
// is no such window, or when it went away while it was read.
template <class Read>
auto read_window(pid_t pid, const std::string& title, Read read) -> std::optional<decltype(read(nullptr, 0))> {
  XErrorTrap errors;
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  const auto window = find_window(display.get(), DefaultRootWindow(display.get()), pid, title, errors);
  if (!window) return std::nullopt;
  errors.clear();
  auto value = read(display.get(), *window);
  if (errors.failed()) return std::nullopt;
  return value;
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const XWindowGeometry& geometry) {
  return out << geometry.width << "x" << geometry.height << "+" << geometry.x << "+" << geometry.y
             << (geometry.viewable ? " shown" : " hidden");
}

std::optional<XWindowGeometry> x_window_geometry(pid_t pid, const std::string& title) {
  auto geometry = read_window(pid, title, [](Display* display, ::Window window) -> std::optional<XWindowGeometry> {
    XWindowAttributes attributes{};
    ::Window child = 0;
    int x = 0;
    int y = 0;
    if (XGetWindowAttributes(display, window, &attributes) == 0 ||
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child) == 0) {
      return std::nullopt;
    }
    return XWindowGeometry{x, y, static_cast<unsigned>(attributes.width), static_cast<unsigned>(attributes.height),
                           attributes.map_state == IsViewable};
  });
  return geometry ? *geometry : std::nullopt;
}

std::optional<XWindowHints> x_window_hints(pid_t pid, const std::string& title) {
  return read_window(pid, title, [](Display* display, ::Window window) {
    XWindowHints hints;
    if (auto motif = property_items(display, window, "_MOTIF_WM_HINTS")) {
      hints.motif.emplace(motif->begin(), motif->end());
    }
    hints.window_type = atom_names(display, window, "_NET_WM_WINDOW_TYPE");
    hints.allowed_actions = atom_names(display, window, "_NET_WM_ALLOWED_ACTIONS");
    return hints;
  });
}

bool x_press_key(pid_t pid, const std::string& title, const std::string& key) {
  return read_window(pid, title, [&](Display* display, ::Window window) {
           XSetInputFocus(display, window, RevertToPointerRoot, CurrentTime);
           const KeyCode code = XKeysymToKeycode(display, XStringToKeysym(key.c_str()));
           XTestFakeKeyEvent(display, code, True, CurrentTime);
           XTestFakeKeyEvent(display, code, False, CurrentTime);
           XSync(display, False);
           return true;
         })
      .value_or(false);
}

XMapRecorder::XMapRecorder() : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) return;
  auto* display = static_cast<Display*>(display_);
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  XSync(display, False);
}

XMapRecorder::~XMapRecorder() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::vector<std::string> XMapRecorder::mapped_titles() {
  if (display_ == nullptr) return titles_;
  auto* display = static_cast<Display*>(display_);
  XErrorTrap errors;
  XSync(display, False);
  while (XPending(display) > 0) {
    XEvent event;
    XNextEvent(display, &event);
    if (event.type != MapNotify) continue;
    errors.clear();
    auto title = utf8_title(display, event.xmap.window);
    if (!title) title = wm_name(display, event.xmap.window);
    titles_.push_back(errors.failed() ? std::string() : title.value_or(""));
  }
  return titles_;
}

XServerHold::XServerHold() : display_(XOpenDisplay(nullptr)) {}

XServerHold::~XServerHold() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<std::string> x_window_manager_name() {
  XErrorTrap errors;
  std::unique_ptr<Display, DisplayClose> display(XOpenDisplay(nullptr));
  if (!display) return std::nullopt;
  auto check = property_items(display.get(), DefaultRootWindow(display.get()), "_NET_SUPPORTING_WM_CHECK");
  if (!check || check->size() != 1) return std::nullopt;
  errors.clear();
  auto name = utf8_title(display.get(), check->front());
  return errors.failed() ? std::nullopt : name;
}

}  // namespace nuvari::testing
