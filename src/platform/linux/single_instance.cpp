#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "platform/folders.h"
#include "support/long_wait.h"
#include "support/random.h"
#include "support/start_thread.h"

namespace nuvari {
namespace {

using nlohmann::json;

// A launch's command line is small; anything larger is not one of ours.
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr auto kPeerTimeout = std::chrono::seconds(2);
// How long the holder's main thread may take to take a launch; the launch waits for that answer a
// little longer.
constexpr auto kTakePatience = std::chrono::seconds(5);
constexpr auto kAnswerTimeout = kTakePatience + kPeerTimeout;
// How long a launch keeps trying: a holder that just took the lock needs a moment to start
// listening, and one that is ending lets go of the lock once its exit handling is done.
constexpr auto kClaimPatience = std::chrono::seconds(15);
constexpr auto kClaimRetryStep = std::chrono::milliseconds(20);

// The holder's answers: it took the launch, or it is ending and takes none (the launch then claims
// the instance itself once the holder has let go).
constexpr std::string_view kTaken = "ok";
constexpr std::string_view kEnding = "ending";
constexpr std::string_view kWaitingForTheEndingHolder =
    "the running instance is ending: this launch starts once it has ended";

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

bool wait_for(int fd, short events, std::chrono::milliseconds timeout = kPeerTimeout) {
  pollfd p{fd, events, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

bool send_all(int fd, std::string_view data) {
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
std::optional<std::string> receive_all(int fd, std::chrono::milliseconds timeout = kPeerTimeout) {
  std::string data;
  char chunk[8192];
  for (;;) {
    if (!wait_for(fd, POLLIN, timeout)) return std::nullopt;
    auto n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return data;
    data.append(chunk, static_cast<std::size_t>(n));
    if (data.size() > kMaxMessage) return std::nullopt;
  }
}

// A launch as it travels, with the id that its every attempt carries: a holder whose start was slow
// may find an attempt the launch gave up on beside the next one, and takes the launch once.
struct LaunchMessage {
  SecondLaunch launch;
  std::string id;  // empty from a launcher that sends none
};

std::string encode_launch(const SecondLaunch& launch, const std::string& id) {
  json message{{"args", launch.args}, {"cwd", launch.working_directory}};
  if (!id.empty()) message["id"] = id;
  return message.dump(-1, ' ', false, json::error_handler_t::replace);
}

std::optional<LaunchMessage> decode_launch(const std::string& text) {
  auto message = json::parse(text, nullptr, false);
  if (!message.is_object()) return std::nullopt;
  auto args = message.find("args");
  auto cwd = message.find("cwd");
  if (args == message.end() || !args->is_array() || cwd == message.end() || !cwd->is_string()) return std::nullopt;
  LaunchMessage decoded;
  for (const auto& arg : *args) {
    if (!arg.is_string()) return std::nullopt;
    decoded.launch.args.push_back(arg.get<std::string>());
  }
  decoded.launch.working_directory = cwd->get<std::string>();
  if (auto id = message.find("id"); id != message.end() && id->is_string()) decoded.id = id->get<std::string>();
  return decoded;
}

// The ids of the launches taken lately: a launch's attempts come within its patience, so a few
// dozen cover every launch that can still be trying.
class TakenLaunches {
 public:
  bool contains(const std::string& id) const { return std::find(ids_.begin(), ids_.end(), id) != ids_.end(); }
  void add(std::string id) {
    if (ids_.size() == kKept) ids_.pop_front();
    ids_.push_back(std::move(id));
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::deque<std::string> ids_;
};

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
        auto message = text ? decode_launch(*text) : std::nullopt;
        if (!message) continue;
        if (!message->id.empty() && taken_.contains(message->id)) {
          send_all(peer.get(), kTaken);
          continue;
        }
        // A launch is answered as taken only once the main thread has taken it: an agent whose loop
        // has ended would otherwise lose it.
        switch (deliver(post, handler, std::move(message->launch))) {
          case Delivery::kTaken:
            if (!message->id.empty()) taken_.add(std::move(message->id));
            send_all(peer.get(), kTaken);
            break;
          case Delivery::kEnding:
            send_all(peer.get(), kEnding);
            break;
          case Delivery::kNotTaken:
            break;
        }
      }
    });
    if (!acceptor) return fail(acceptor.error());
    acceptor_ = std::move(*acceptor);
    return {};
  }

  void release() override {
    stopping_ = true;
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
  enum class Delivery { kTaken, kEnding, kNotTaken };

  // Hands `launch` to the main thread and waits until it has taken it, the application ends or the
  // patience runs out. A launch not taken by then is withdrawn, so that it never runs late beside
  // the caller's next attempt.
  Delivery deliver(const std::function<void(std::function<void()>)>& post,
                   const std::function<void(SecondLaunch)>& handler, SecondLaunch launch) {
    struct Handing {
      std::mutex mutex;
      std::condition_variable changed;
      bool taken = false;
      bool withdrawn = false;
    };
    auto handing = std::make_shared<Handing>();
    if (!application_end().tripped()) {
      post([handing, handler, launch = std::move(launch)]() mutable {
        {
          std::lock_guard lock(handing->mutex);
          if (handing->withdrawn) return;
          handing->taken = true;
        }
        handing->changed.notify_all();
        handler(std::move(launch));
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + kTakePatience;
    std::unique_lock lock(handing->mutex);
    for (;;) {
      if (handing->taken) return Delivery::kTaken;
      // The loop has ended by the time the end trips: what it has not taken, it never will.
      if (application_end().tripped() || stopping_) {
        handing->withdrawn = true;
        return Delivery::kEnding;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        handing->withdrawn = true;
        return Delivery::kNotTaken;
      }
      handing->changed.wait_for(lock, kEndSignalLookStep);
    }
  }

  std::atomic<bool> stopping_{false};
  Fd lock_;
  Fd listener_;
  std::filesystem::path socket_path_;
  int wake_[2] = {-1, -1};
  TakenLaunches taken_;  // the acceptor's alone
  std::thread acceptor_;
};

// One attempt to hand a launch to the holder. `why_not` says why the holder did not take it this
// time (not listening yet, ending, silent); an error is for good.
struct HandOver {
  bool taken = false;
  bool holder_ending = false;
  std::string why_not;
};

Result<HandOver> hand_over(const sockaddr_un& address, const std::string& message) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return fail(errno_text("socket"));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return HandOver{false, false, errno_text("cannot reach the running instance")};
  }
  if (!peer_is_us(fd.get())) return fail("the instance socket belongs to another user");
  if (!send_all(fd.get(), message))
    return HandOver{false, false, "cannot send to the running instance"};
  ::shutdown(fd.get(), SHUT_WR);
  auto answer = receive_all(fd.get(), kAnswerTimeout);
  if (answer && *answer == kTaken) return HandOver{true, false, {}};
  if (answer && *answer == kEnding) return HandOver{false, true, "the running instance is ending"};
  return HandOver{false, false, "the running instance did not take the launch"};
}

// The lock is ours: any socket file left is stale.
Result<InstanceClaim> hold_instance(Fd lock, const std::filesystem::path& socket_path,
                                    const sockaddr_un& address) {
  ::unlink(socket_path.c_str());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) return fail(errno_text("socket"));
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 16) != 0) {
    return fail(errno_text("cannot listen on " + socket_path.string()));
  }
  return InstanceClaim(
      std::make_unique<UnixSocketInstance>(std::move(lock), std::move(listener), socket_path));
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
  auto address = socket_address(socket_path);
  if (!address) return fail(address.error());
  Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(errno_text("cannot open " + lock_path.string()));
  // Either this launch takes the lock and becomes the holder, or the holder takes the launch. A
  // holder that is ending takes none: this launch then waits until it lets go, and becomes the
  // holder with its own command line, so that nothing it asked for is lost.
  const auto deadline = std::chrono::steady_clock::now() + kClaimPatience;
  // Without randomness the launch goes without an id, as an older launcher's does.
  const auto message = encode_launch(launch, random_hex(16).value_or(std::string()));
  bool said_waiting = false;
  for (;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0)
      return hold_instance(std::move(lock), socket_path, *address);
    if (errno != EWOULDBLOCK) return fail(errno_text("cannot lock " + lock_path.string()));
    auto handed = hand_over(*address, message);
    if (!handed) return fail(handed.error());
    if (handed->taken) return InstanceClaim(launch);
    if (std::chrono::steady_clock::now() >= deadline) return fail(handed->why_not);
    if (handed->holder_ending && !said_waiting) {
      std::fprintf(stderr, "%s\n", std::string(kWaitingForTheEndingHolder).c_str());
      said_waiting = true;
    }
    std::this_thread::sleep_for(kClaimRetryStep);
  }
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
