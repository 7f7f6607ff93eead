/*
 * Polls for clients on one acceptor thread and gives each accepted connection a reader thread,
 * which splits the byte stream into lines and parses them. Parsed requests are not run there: they
 * are posted to the shell, and handle() answers them from the posted task or, for an invoke, later
 * through its responder. The threads, posted tasks and emit observer meet in the shared State,
 * whose two mutexes guard the connection lists and the recorded events. Teardown must stop the
 * acceptor before the readers, since only the acceptor starts new ones.
 */
#include "platform/core/control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

namespace nuvari {

using nlohmann::json;

namespace {

// Bounds the unfinished remainder of a line, not the total of what is received: complete lines are
// taken out of the buffer before the check.
constexpr std::size_t kMaxLine = 4 * 1024 * 1024;

// One client connection; answers may be written from any thread.
class Connection {
 public:
  // Takes ownership of the descriptor, which is closed when the last shared holder (list, reader,
  // posted request or responder) lets go.
  explicit Connection(int fd) : fd_(fd) {}
  ~Connection() { ::close(fd_); }
  int fd() const { return fd_; }
  void write_line(const json& message) {
    // With the replace handler, a string with invalid UTF-8 is still written, where the default
    // handler would throw.
    auto text = message.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    // Held for the whole message, as send() may take it in several pieces and another thread's
    // answer must not land between them.
    std::lock_guard lock(mutex_);
    for (std::size_t sent = 0; sent < text.size();) {
      // Without MSG_NOSIGNAL, writing to a client that has gone would raise SIGPIPE, whose default
      // action ends the process.
      auto n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      sent += static_cast<std::size_t>(n);
    }
  }

 private:
  int fd_;
  std::mutex mutex_;
};

// Anything but an object gives no rectangle, while members missing from an object count as 0.
std::optional<PhysicalRect> read_rect(const json& value) {
  if (!value.is_object()) return std::nullopt;
  return PhysicalRect{value.value("x", 0.0), value.value("y", 0.0), value.value("width", 0.0), value.value("height", 0.0)};
}

// Missing members describe a left click with the button up. An unknown event name is an error, but
// an unknown button counts as left, and a state other than "down" as up.
Result<TrayIconEvent> read_tray_event(const json& request) {
  TrayIconEvent event;
  auto kind = request.value("event", std::string("click"));
  if (kind == "click") {
    event.kind = TrayEventKind::kClick;
  } else if (kind == "doubleClick") {
    event.kind = TrayEventKind::kDoubleClick;
  } else if (kind == "enter") {
    event.kind = TrayEventKind::kEnter;
  } else if (kind == "move") {
    event.kind = TrayEventKind::kMove;
  } else if (kind == "leave") {
    event.kind = TrayEventKind::kLeave;
  } else {
    return fail("unknown tray event " + kind);
  }
  auto button = request.value("button", std::string("left"));
  event.button = button == "right" ? MouseButton::kRight : button == "middle" ? MouseButton::kMiddle : MouseButton::kLeft;
  event.state = request.value("state", std::string("up")) == "down" ? MouseButtonState::kDown : MouseButtonState::kUp;
  if (auto rect = request.find("rect"); rect != request.end()) event.rect = read_rect(*rect);
  return event;
}

// The event has no default here: a request without one fails as an unknown event. Focus and blur
// share one kind and differ in the flag.
Result<WindowEvent> read_window_event(const json& request) {
  auto kind = request.value("event", std::string());
  if (kind == "focus") return WindowEvent(WindowEventKind::kFocusChanged, true);
  if (kind == "blur") return WindowEvent(WindowEventKind::kFocusChanged, false);
  if (kind == "closeRequested") return WindowEvent(WindowEventKind::kCloseRequested);
  if (kind == "moved") return WindowEvent(WindowEventKind::kMoved);
  if (kind == "resized") return WindowEvent(WindowEventKind::kResized);
  return fail("unknown window event " + kind);
}

Monitor read_monitor(const json& value) {
  Monitor monitor;
  monitor.name = value.value("name", std::string("monitor"));
  monitor.position = {value.value("x", 0), value.value("y", 0)};
  monitor.size = {value.value("width", 0u), value.value("height", 0u)};
  // Each missing member of the work area is taken from the monitor itself. For a 1920x1080 monitor
  // at 0,0, a work area of only {"y": 32, "height": 1048} becomes 1920x1048 at 0,32; the height is
  // not reduced on its own when only y is given.
  const auto area = value.value("workArea", json::object());
  monitor.work_area = {{area.value("x", monitor.position.x), area.value("y", monitor.position.y)},
                       {area.value("width", monitor.size.width), area.value("height", monitor.size.height)}};
  monitor.scale_factor = value.value("scaleFactor", 1.0);
  return monitor;
}

}  // namespace

// Posted requests share ownership, so the state can outlive the ControlSocket until the last of
// them has run. The threads use plain pointers, which is enough because the destructor joins them
// first.
struct ControlSocket::State : std::enable_shared_from_this<ControlSocket::State> {
  ShellBase& shell;
  std::filesystem::path path;
  int listen_fd = -1;
  // The acceptor polls the read end; the destructor writes to the other to end a poll that has no
  // timeout.
  int wake_pipe[2] = {-1, -1};
  std::thread acceptor;
  // Guards readers, connections and finished_readers.
  std::mutex mutex;
  std::vector<std::thread> readers;
  std::vector<std::shared_ptr<Connection>> connections;  // those whose reader still runs
  std::vector<std::thread::id> finished_readers;         // readers that are about to return
  std::atomic<bool> stopping{false};
  std::mutex events_mutex;
  // Guarded by events_mutex; it keeps growing for the life of the state, and reading it does not
  // clear it.
  json emitted = json::array();

  explicit State(ShellBase& s) : shell(s) {}

  void accept_loop();
  void join_finished_readers();
  void read_loop(std::shared_ptr<Connection> connection);
  void read_requests(const std::shared_ptr<Connection>& connection);
  void handle(const std::shared_ptr<Connection>& connection, json request);
  Result<json> run_op(const std::string& op, const json& request);
};

void ControlSocket::State::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake_pipe[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (stopping || (fds[1].revents & POLLIN)) return;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ucred peer{};
    socklen_t length = sizeof peer;
    // Only a peer with this process's real user id gets a reader; others are closed without an
    // answer.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || peer.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // Must come before the lock below, since it takes the same non-recursive mutex.
    join_finished_readers();
    auto connection = std::make_shared<Connection>(fd);
    std::lock_guard lock(mutex);
    connections.push_back(connection);
    readers.emplace_back([this, connection] { read_loop(connection); });
  }
}

// Each connection has a thread of its own: those of connections that ended are joined when the next
// one comes, so that a long run with a connection per request keeps no more threads than it uses.
void ControlSocket::State::join_finished_readers() {
  std::vector<std::thread> ended;
  {
    std::lock_guard lock(mutex);
    for (auto reader = readers.begin(); reader != readers.end();) {
      const auto found = std::find(finished_readers.begin(), finished_readers.end(), reader->get_id());
      if (found == finished_readers.end()) {
        ++reader;
        continue;
      }
      // The id goes together with its thread: ids can be reused after a join, and a stale one
      // could match a reader that still runs, making the join below wait for it.
      finished_readers.erase(found);
      // Moved out before the erase, because destroying a std::thread that is still joinable
      // terminates the process.
      ended.push_back(std::move(*reader));
      reader = readers.erase(reader);
    }
  }
  // Joined with the mutex free, so that other readers are not held up while these threads wind
  // down.
  for (auto& reader : ended) reader.join();
}

// Reads the connection's requests to its end, then lets go of it: its descriptor is closed as soon
// as the answers still on their way (held by the shell's queue) have been written.
void ControlSocket::State::read_loop(std::shared_ptr<Connection> connection) {
  read_requests(connection);
  std::lock_guard lock(mutex);
  std::erase(connections, connection);
  finished_readers.push_back(std::this_thread::get_id());
}

void ControlSocket::State::read_requests(const std::shared_ptr<Connection>& connection) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    auto n = ::recv(connection->fd(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the client closed its side or the destructor shut the socket down.
    if (n <= 0 || stopping) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
    // A chunk may hold several requests or part of one. After "A\nB\nC", A and B are handled here
    // and C waits in the buffer for its newline.
    for (auto end = buffer.find('\n'); end != std::string::npos; end = buffer.find('\n')) {
      // Parsing without exceptions turns malformed text into a discarded value, tested below.
      auto request = json::parse(buffer.substr(0, end), nullptr, false);
      buffer.erase(0, end + 1);
      if (request.is_discarded() || !request.is_object()) {
        // Written straight from the reader thread, so it can overtake answers to earlier requests
        // that are still queued. It carries no id.
        connection->write_line({{"ok", false}, {"error", "the request is not a JSON object"}});
        continue;
      }
      // The task holds the state and the connection, so it can still run and answer after the
      // reader has ended.
      shell.post([self = shared_from_this(), connection, request = std::move(request)]() mutable {
        self->handle(connection, std::move(request));
      });
    }
    if (buffer.size() > kMaxLine) return;
  }
}

void ControlSocket::State::handle(const std::shared_ptr<Connection>& connection, json request) {
  // A request without an id gets a null id in its answer.
  json id = request.value("id", json());
  auto op = request.value("op", std::string());
  if (op == "invoke") {
    Invocation call;
    call.command = request.value("cmd", std::string());
    call.args = request.value("args", json::object());
    call.site.window_label = request.value("window", std::string("main"));
    // The webview label defaults to the window's, whether that was given or is itself "main".
    call.site.webview_label = request.value("webview", call.site.window_label);
    if (auto origin = request.find("origin"); origin != request.end() && origin->is_string()) {
      call.site.origin = CallOrigin::remote(origin->get<std::string>());
    }
    // The connection and id are captured by value, because the reply may come after handle() has
    // returned. The reply must be JSON text of an object, to which the id is added.
    call.responder = Responder(call.command, [connection, id](std::string reply) {
      auto message = json::parse(reply);
      message["id"] = id;
      connection->write_line(message);
    });
    shell.handle_page_call(std::move(call));
    return;
  }
  auto result = run_op(op, request);
  json answer = result ? json{{"ok", true}, {"value", *result}} : json{{"ok", false}, {"error", result.error()}};
  answer["id"] = id;
  connection->write_line(answer);
}

Result<json> ControlSocket::State::run_op(const std::string& op, const json& request) {
  if (op == "tray") {
    auto event = read_tray_event(request);
    if (!event) return fail(event.error());
    shell.deliver_tray_event(request.value("trayId", std::string("main")), *event);
    // A null value means the operation was done and has nothing to report.
    return json(nullptr);
  }
  if (op == "window") {
    auto event = read_window_event(request);
    if (!event) return fail(event.error());
    shell.simulate_window_event(request.value("label", std::string("main")), *event);
    // Read only after the shell has processed the event, when its outcome is known.
    return json{{"closePrevented", event->close_prevented()}};
  }
  if (op == "windowState") {
    // The cast gives null both for a null window and for one that is not a WindowBase. Either is
    // answered as a success with "exists" false, not as an error.
    auto* window = dynamic_cast<WindowBase*>(shell.window(request.value("label", std::string("main"))));
    if (window == nullptr) return json{{"exists", false}};
    auto state = window->describe();
    state["exists"] = true;
    return state;
  }
  if (op == "shellState") return shell.backend_state_for_testing();
  if (op == "events") {
    std::lock_guard lock(events_mutex);
    return emitted;
  }
  if (op == "deliveries") return shell.page_deliveries_for_testing();
  if (op == "emit") {
    shell.emit(request.value("event", std::string()), request.value("payload", json()));
    return json(nullptr);
  }
  if (op == "monitors") {
    std::vector<Monitor> monitors;
    // Without a "monitors" member the shell is given an empty list.
    for (const auto& m : request.value("monitors", json::array())) monitors.push_back(read_monitor(m));
    if (auto done = shell.set_monitors_for_testing(std::move(monitors)); !done) return fail(done.error());
    return json(nullptr);
  }
  if (op == "screenshot") {
    auto done = shell.screenshot_for_testing(request.value("label", std::string("main")), request.value("path", std::string()));
    if (!done) return fail(done.error());
    return json(nullptr);
  }
  if (op == "pageElements") {
    return shell.page_elements_for_testing(request.value("label", std::string("main")),
                                           request.value("selector", std::string()));
  }
  if (op == "dialogs") return shell.dialogs_for_testing(request);
  if (op == "exit") {
    shell.exit(request.value("code", 0));
    return json(nullptr);
  }
  return fail("unknown op " + op);
}

Result<std::unique_ptr<ControlSocket>> ControlSocket::open(ShellBase& shell, const std::filesystem::path& path) {
  auto state = std::make_shared<State>(shell);
  state->path = path;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The comparison is >= because the terminating NUL needs a byte too: with Linux's 108-byte
  // sun_path, 107 characters is the longest path. The strcpy below relies on this check.
  if (path.native().size() >= sizeof address.sun_path) return fail("control socket path too long: " + path.string());
  std::strcpy(address.sun_path, path.c_str());
  state->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listen_fd < 0) return fail(std::string("control socket: ") + std::strerror(errno));
  ::unlink(path.c_str());
  // bind() creates the socket file under the umask, so group and others get no access from the
  // start. The umask belongs to the whole process and is put back right after.
  auto old_mask = ::umask(077);
  int bound = ::bind(state->listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::umask(old_mask);
  if (bound != 0 || ::listen(state->listen_fd, 8) != 0 || ::pipe2(state->wake_pipe, O_CLOEXEC) != 0) {
    // The message is built before close(), which could change errno.
    auto error = std::string("control socket ") + path.string() + ": " + std::strerror(errno);
    ::close(state->listen_fd);
    return fail(error);
  }
  // The observer holds the state weakly: once the state is gone it does nothing, and it does not
  // keep it alive.
  shell.add_emit_observer([weak = std::weak_ptr<State>(state)](const std::string& event, const json& payload) {
    if (auto s = weak.lock()) {
      std::lock_guard lock(s->events_mutex);
      s->emitted.push_back({{"event", event}, {"payload", payload}});
    }
  });
  // Started last, as the loop needs the listening socket and the pipe from its first poll.
  state->acceptor = std::thread([raw = state.get()] { raw->accept_loop(); });
  return std::unique_ptr<ControlSocket>(new ControlSocket(state));
}

ControlSocket::~ControlSocket() {
  state_->stopping = true;
  [[maybe_unused]] auto written = ::write(state_->wake_pipe[1], "x", 1);
  // After this join no reader can be added, so the list of readers can be walked below without the
  // mutex.
  state_->acceptor.join();
  {
    std::lock_guard lock(state_->mutex);
    // Shutting down makes a blocked recv() return. Listed connections are still owned by the list,
    // so their descriptors are open.
    for (auto& connection : state_->connections) ::shutdown(connection->fd(), SHUT_RDWR);
  }
  // The mutex must be free here, since each reader takes it on its way out. This also joins
  // readers that ended earlier but were not yet collected.
  for (auto& reader : state_->readers) reader.join();
  ::close(state_->listen_fd);
  ::close(state_->wake_pipe[0]);
  ::close(state_->wake_pipe[1]);
  ::unlink(state_->path.c_str());
}

}  // namespace nuvari
