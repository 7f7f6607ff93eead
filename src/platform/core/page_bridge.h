#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/command_permissions.h"
#include "platform/shell.h"
#include "support/result.h"

// The agent's side of the page bridge. The page posts {"cmd": NAME, "args": {...}}; every call is
// answered exactly once with {"ok": true, "value": V} or {"ok": false, "error": "message"}.
namespace nuvari {

// The answer channel of one call. Move-only; the first answer wins and later ones are ignored, and
// a call dropped without an answer is answered with an error so that the page never waits forever.
// Answering is thread-safe with respect to the sink; the sink decides where the reply goes.
class Responder {
 public:
  using Sink = std::function<void(std::string reply_json)>;

  Responder() = default;
  Responder(std::string command, Sink sink) : command_(std::move(command)), sink_(std::move(sink)) {}
  Responder(Responder&& other) noexcept;
  Responder& operator=(Responder&& other) noexcept;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  ~Responder();

  void resolve(nlohmann::json value);
  void reject(std::string message);
  void answer(Result<nlohmann::json> result);
  bool answered() const { return !sink_; }

 private:
  void send(const nlohmann::json& reply);
  std::string command_;
  Sink sink_;
};

// One call of the page (or of the control socket acting as the page).
struct Invocation {
  std::string command;
  nlohmann::json args = nlohmann::json::object();
  CallSite site;
  Responder responder;
};

struct PageCall {
  std::string command;
  nlohmann::json args;
};

// Reads the page's message text.
Result<PageCall> parse_page_call(std::string_view text);

// The reply texts of the bridge.
std::string reply_ok(const nlohmann::json& value);
std::string reply_error(std::string_view message);

// Page arguments, with the framework's texts for a missing key or a wrong JSON type.
std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view error);
Result<std::string> string_arg(const Invocation& call, std::string_view key);
Result<double> number_arg(const Invocation& call, std::string_view key);
Result<std::int64_t> integer_arg(const Invocation& call, std::string_view key);

struct EventListener {
  std::string webview;
  std::string event;
  std::int64_t handler = 0;
  std::uint32_t id = 0;
};

// The page's event listeners, by webview. Thread-safe.
class EventHub {
 public:
  std::uint32_t listen(std::string webview, std::string event, std::int64_t handler);
  void unlisten(std::string_view webview, std::string_view event, std::uint32_t id);
  // A new document in the webview: the old document's listeners are gone with it.
  void forget_webview(std::string_view webview);
  std::vector<EventListener> listeners_of(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  std::vector<EventListener> listeners_;
};

// Admission, the framework's own commands and hand-over to the application's dispatch.
class PageBridge {
 public:
  struct Services {
    std::string app_version;
    std::function<void()> restart;
  };

  PageBridge(const CommandPermissions& permissions, EventHub& events, Services services);

  using FrameworkCommand = std::function<void(Invocation&)>;

  void set_command_handler(CommandHandler handler) { command_handler_ = std::move(handler); }
  // A framework command that a plugin of the application provides (the updater's, say); it still
  // passes the admission check first. Set up before the page runs.
  void add_plugin_command(std::string name, FrameworkCommand command);
  // Answers `call`, now or later, exactly once. Runs on the main thread.
  void handle(Invocation call);

 private:
  void listen(Invocation& call);
  void unlisten(Invocation& call);

  const CommandPermissions& permissions_;
  EventHub& events_;
  Services services_;
  CommandHandler command_handler_;
  std::map<std::string, FrameworkCommand, std::less<>> framework_commands_;
};

}  // namespace nuvari
