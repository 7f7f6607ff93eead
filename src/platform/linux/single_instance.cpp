#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "support/start_thread.h"

namespace nuvari {
namespace {

using nlohmann::json;

// A launch's command line is small; anything larger is not one of ours.
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kPeerTimeoutMs = 2000;
// A holder that just took the lock needs a moment to start listening.
constexpr auto kConnectPatience = std::chrono::seconds(3);

std::string errno_text(const std::string& what) { return what + ": " + std::strerror(errno); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    reset();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// The folder must be ours alone: a real directory (not a link), owned by us, 0700.
Result<void> ensure_private_directory(const std::filesystem::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text("cannot create " + dir.string()));
  struct stat info {};
  if (::lstat(dir.c_str(), &info) != 0) return fail(errno_text("cannot inspect " + dir.string()));
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return fail(dir.string() + " is not a folder of this user");
  }
  if ((info.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return fail(errno_text("cannot restrict " + dir.string()));
  }
  return {};
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof address.sun_path) {
    return fail("the single-instance socket's path is longer than the " + std::to_string(sizeof address.sun_path - 1) +
                " bytes a Unix socket allows: " + path.string() + " (set XDG_RUNTIME_DIR, or a shorter XDG_DATA_HOME)");
  }
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

bool peer_is_us(int fd) {
  ucred peer{};
  socklen_t length = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

bool wait_for(int fd, short events) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, kPeerTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

bool send_all(int fd, const std::string& data) {
  for (std::size_t sent = 0; sent < data.size();) {
    if (!wait_for(fd, POLLOUT)) return false;
    auto n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer's end of stream; none when it is too large, too slow or broken.
std::optional<std::string> receive_all(int fd) {
  std::string data;
  char chunk[8192];
  for (;;) {
    if (!wait_for(fd, POLLIN)) return std::nullopt;
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(chunk, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::nullopt;
  }
}

std::string encode_launch(const SecondLaunch& launch) {
  return json{{"args", launch.args}, {"cwd", launch.working_directory}}.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<SecondLaunch> decode_launch(const std::string& text) {
  auto message = json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto args = message.find("args");
  auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return std::nullopt;
  SecondLaunch launch;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    launch.args.push_back(arg.get<std::string>());
  }
  launch.working_directory = cwd->get<std::string>();
  return launch;
}

class UnixSocketInstance final : public SingleInstance {
 public:
  UnixSocketInstance(Fd lock, Fd listener, std::filesystem::path socket_path)
      : lock_(std::move(lock)), listener_(std::move(listener)), socket_path_(std::move(socket_path)) {
    if (::pipe2(wake_, O_CLOEXEC) != 0) wake_[0] = wake_[1] = -1;
  }
  ~UnixSocketInstance() override {
    release();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

  Result<void> listen(std::function<void(std::function<void()>)> post,
                      std::function<void(SecondLaunch)> handler) override {
    if (acceptor_.joinable() || listener_.get() < 0) return {};
    // Without its wake-up pipe the acceptor could never be stopped.
    if (wake_[0] < 0) return fail("cannot listen for later launches: no wake-up pipe");
    auto acceptor = start_thread([this, post = std::move(post), handler = std::move(handler)] {
      for (;;) {
        pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (fds[1].revents != 0) return;
        Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (peer.get() < 0 || !peer_is_us(peer.get())) continue;
        auto text = receive_all(peer.get());
        auto launch = text ? decode_launch(*text) : std::nullopt;
        if (!launch) continue;
        send_all(peer.get(), "ok");
        post([handler, launch = std::move(*launch)]() mutable { handler(std::move(launch)); });
      }
    });
    if (!acceptor) return fail(acceptor.error());
    acceptor_ = std::move(*acceptor);
    return {};
  }

  void release() override {
    if (acceptor_.joinable()) {
      [[maybe_unused]] auto written = ::write(wake_[1], "x", 1);
      acceptor_.join();
    }
    if (listener_.get() >= 0) {
      ::unlink(socket_path_.c_str());
      listener_.reset();
    }
    lock_.reset();
  }

 private:
  Fd lock_;
  Fd listener_;
  std::filesystem::path socket_path_;
  int wake_[2] = {-1, -1};
  std::thread acceptor_;
};

Result<Fd> connect_to_holder(const std::filesystem::path& path) {
  auto address = socket_address(path);
  if (!address) return fail(address.error());
  auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(errno_text("socket"));
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) == 0) return fd;
    if (std::chrono::steady_clock::now() > deadline) return fail(errno_text("cannot reach the running instance"));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<void> hand_over(const std::filesystem::path& path, const SecondLaunch& launch) {
  auto fd = connect_to_holder(path);
  if (!fd) return fail(fd.error());
  if (!peer_is_us(fd->get())) return fail("the instance socket belongs to another user");
  if (!send_all(fd->get(), encode_launch(launch))) return fail("cannot send to the running instance");
  ::shutdown(fd->get(), SHUT_WR);
  auto answer = receive_all(fd->get());
  if (!answer || *answer != "ok") return fail("the running instance did not take the launch");
  return {};
}

}  // namespace

Result<std::filesystem::path> single_instance_directory(const std::string& app_id) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime != nullptr && *runtime == '/') {
    return std::filesystem::path(runtime) / app_id;
  }
  // Not the shared temporary folder: another account could create the folder there first and so
  // keep the agent from starting.
  auto data = system_folders().local_app_data();
  if (!data) return fail("no folder for the single-instance socket: neither XDG_RUNTIME_DIR, XDG_DATA_HOME nor HOME is set");
  return *data / app_id / "instance";
}

Result<InstanceClaim> claim_single_instance(const std::string& app_id, const SecondLaunch& launch) {
  auto dir = single_instance_directory(app_id);
  if (!dir) return fail(dir.error());
  if (auto parents = create_private_directories(dir->parent_path()); !parents) {
    return fail("cannot create " + dir->parent_path().string() + ": " + parents.error());
  }
  if (auto ok = ensure_private_directory(*dir); !ok) return fail(ok.error());
  auto socket_path = *dir / "instance.sock";
  auto lock_path = *dir / "instance.lock";
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(errno_text("cannot open " + lock_path.string()));
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK) return fail(errno_text("cannot lock " + lock_path.string()));
    if (auto handed = hand_over(socket_path, launch); !handed) return fail(handed.error());
    return InstanceClaim(launch);
  }
  // We hold the lock: any socket file left is stale.
  ::unlink(socket_path.c_str());
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(errno_text("socket"));
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&*address), sizeof *address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return fail(errno_text("cannot listen on " + socket_path.string()));
  }
  return InstanceClaim(std::make_unique<UnixSocketInstance>(std::move(lock), std::move(listener), socket_path));
}

namespace {

bool has_scheme(const std::string& text, const std::string& scheme) {
  if (text.size() <= scheme.size() || text[scheme.size()] != ':') return false;
  return std::equal(scheme.begin(), scheme.end(), text.begin(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
}

}  // namespace

std::optional<std::string> deep_link_of(const std::vector<std::string>& args, const std::string& scheme) {
  if (args.size() != 2 || !has_scheme(args[1], scheme)) return std::nullopt;
  return args[1];
}

std::vector<std::string> launch_deep_links(const std::vector<std::string>& args, const std::string& scheme) {
  std::vector<std::string> links;
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (has_scheme(args[i], scheme)) links.push_back(args[i]);
  }
  return links;
}

}  // namespace nuvari
