/*
 * Turns the page's message text into a command with arguments, routes the call and turns its
 * outcome into reply text. PageBridge::handle asks for admission, then runs a command from its own
 * table or hands the call to the application's handler. Command code reads arguments through
 * string_arg, number_arg and integer_arg, whose error texts can go straight to Responder::reject;
 * the Responder carries the answer to its sink. Listeners the page registers land in the EventHub,
 * which the shell reads when it emits an event.
 */
#include "platform/core/page_bridge.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <iterator>
#include <limits>
#include <utility>

namespace nuvari {
namespace {

using nlohmann::json;

// Compact output on one line. Bytes that are not valid UTF-8 become the replacement character; the
// library's default handler would throw instead.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Booleans, strings and numbers are shown with their value, as in integer `5`; arrays and objects
// are named by kind alone, which keeps their contents out of the error text.
std::string type_description(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string:
      return "string " + dump(value);
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer `" + dump(value) + "`";
    case json::value_t::number_float:
      return "floating point `" + dump(value) + "`";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Answers a pointer into call.args, valid while those arguments stay unchanged. A key holding null
// counts as present and fails later, at the caller's type check.
Result<const json*> required_arg(const Invocation& call, std::string_view key) {
  auto it = call.args.find(key);
  if (it == call.args.end()) {
    return fail(invalid_args_message(
        key, call.command, "command " + call.command + " missing required key " + std::string(key)));
  }
  return &*it;
}

std::string type_mismatch(const json& value, std::string_view expected) {
  return "invalid type: " + type_description(value) + ", expected " + std::string(expected);
}

// The cast matters: std::isalnum is undefined for negative values, which a plain char can have for
// non-ASCII bytes. "tray/item:done" passes; "a b" and the empty name do not.
bool valid_event_name(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '/' || c == ':' || c == '_';
  });
}

}  // namespace

// A moved-from std::function may still hold its target, so the sink is set to null explicitly;
// otherwise the destructor of `other` could answer the call too.
Responder::Responder(Responder&& other) noexcept
    : command_(std::move(other.command_)), sink_(std::exchange(other.sink_, nullptr)) {}

// The call held so far gets its error answer before its sink is overwritten.
Responder& Responder::operator=(Responder&& other) noexcept {
  if (this != &other) {
    if (sink_) reject("Command " + command_ + " ended without an answer");
    command_ = std::move(other.command_);
    sink_ = std::exchange(other.sink_, nullptr);
  }
  return *this;
}

Responder::~Responder() {
  if (sink_) reject("Command " + command_ + " ended without an answer");
}

// The member is emptied before the sink runs, so a sink that comes back to this responder finds it
// already answered.
void Responder::resolve(json value) {
  if (sink_) std::exchange(sink_, nullptr)(reply_ok(value));
}

void Responder::reject(std::string message) {
  if (sink_) std::exchange(sink_, nullptr)(reply_error(message));
}

void Responder::answer(Result<json> result) {
  if (result) {
    resolve(std::move(*result));
  } else {
    reject(std::move(result.error()));
  }
}

std::string reply_ok(const json& value) { return dump(json{{"ok", true}, {"value", value}}); }

std::string reply_error(std::string_view message) {
  return dump(json{{"ok", false}, {"error", std::string(message)}});
}

// Parsing reports bad text as a discarded value, not an exception. Missing or null "args" become
// an empty object, so {"cmd":"x"} is a valid call; any other non-object is refused.
Result<PageCall> parse_page_call(std::string_view text) {
  auto message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return fail("the bridge message is not a JSON object");
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) return fail("the bridge message has no command name");
  PageCall call{cmd->get<std::string>(), json::object()};
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_object()) return fail("the arguments of command " + call.command + " are not a JSON object");
    call.args = *args;
  }
  return call;
}

std::string invalid_args_message(std::string_view key, std::string_view command, std::string_view error) {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(error);
}

Result<std::string> string_arg(const Invocation& call, std::string_view key) {
  auto value = required_arg(call, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_string()) return fail(invalid_args_message(key, call.command, type_mismatch(**value, "a string")));
  return (*value)->get<std::string>();
}

// Integers are accepted as well: 3 reads as 3.0.
Result<double> number_arg(const Invocation& call, std::string_view key) {
  auto value = required_arg(call, key);
  if (!value) return fail(value.error());
  if (!(*value)->is_number()) return fail(invalid_args_message(key, call.command, type_mismatch(**value, "f64")));
  return (*value)->get<double>();
}

Result<std::int64_t> integer_arg(const Invocation& call, std::string_view key) {
  auto value = required_arg(call, key);
  if (!value) return fail(value.error());
  const json& v = **value;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  }
  // Whole floating point values pass, so 3.0 reads as 3 while 3.5 is a type error. The bound keeps
  // the cast within the range of int64.
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<std::int64_t>(d);
  }
  return fail(invalid_args_message(key, call.command, type_mismatch(v, "i64")));
}

// Ids come from one counter for all webviews and events. Registering the same handler twice gives
// two listeners with separate ids.
std::uint32_t EventHub::listen(std::string webview, std::string event, std::int64_t handler) {
  std::lock_guard lock(mutex_);
  auto id = next_id_++;
  listeners_.push_back({std::move(webview), std::move(event), handler, id});
  return id;
}

void EventHub::unlisten(std::string_view webview, std::string_view event, std::uint32_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const EventListener& l) { return l.webview == webview && l.event == event && l.id == id; });
}

// The id counter runs on, so a late unlisten from the old document does not hit a listener of the
// new one.
void EventHub::forget_webview(std::string_view webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const EventListener& l) { return l.webview == webview; });
}

// Answers copies in order of registration, so the caller can deliver events without holding the
// lock, and listeners may change meanwhile.
std::vector<EventListener> EventHub::listeners_of(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::vector<EventListener> found;
  std::copy_if(listeners_.begin(), listeners_.end(), std::back_inserter(found),
               [&](const EventListener& l) { return l.event == event; });
  return found;
}

// The table's lambdas capture `this`, so the bridge must stay at its address; `permissions` and
// `events` are kept by reference and must outlive it.
PageBridge::PageBridge(const CommandPermissions& permissions, EventHub& events, Services services)
    : permissions_(permissions), events_(events), services_(std::move(services)) {
  framework_commands_.emplace("plugin:event|listen", [this](Invocation& call) { listen(call); });
  framework_commands_.emplace("plugin:event|unlisten", [this](Invocation& call) { unlisten(call); });
  framework_commands_.emplace("plugin:app|version",
                              [this](Invocation& call) { call.responder.resolve(services_.app_version); });
  framework_commands_.emplace("plugin:process|restart", [this](Invocation& call) {
    // The process ends before an answer could reach the page, as with an exit.
    call.responder.resolve(nullptr);
    if (services_.restart) services_.restart();
  });
}

// A name already in the table, a built-in one included, gets the new command.
void PageBridge::add_plugin_command(std::string name, FrameworkCommand command) {
  framework_commands_.insert_or_assign(std::move(name), std::move(command));
}

// `call` ends with this function: a command that answers later must move the responder out first,
// or its destructor answers with an error.
void PageBridge::handle(Invocation call) {
  auto decision = admit_command(permissions_, call.command, call.site);
  if (!decision.admitted) {
    call.responder.reject(command_not_allowed_message(call.command));
    return;
  }
  if (decision.plugin_command) {
    auto it = framework_commands_.find(call.command);
    if (it == framework_commands_.end()) {
      call.responder.reject(command_not_found_message(call.command));
      return;
    }
    it->second(call);
    return;
  }
  if (!command_handler_ || !command_handler_(call)) call.responder.reject(command_not_found_message(call.command));
}

void PageBridge::listen(Invocation& call) {
  auto event = string_arg(call, "event");
  if (!event) return call.responder.reject(event.error());
  if (!valid_event_name(*event)) {
    return call.responder.reject(invalid_args_message(
        "event", call.command, "Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`."));
  }
  auto handler = integer_arg(call, "handler");
  if (!handler) return call.responder.reject(handler.error());
  call.responder.resolve(events_.listen(call.site.webview_label, std::move(*event), *handler));
}

void PageBridge::unlisten(Invocation& call) {
  auto event = string_arg(call, "event");
  if (!event) return call.responder.reject(event.error());
  auto id = integer_arg(call, "eventId");
  if (!id) return call.responder.reject(id.error());
  // An id outside this range was never given out, and the cast would wrap it onto a real one:
  // 4294967297 would remove listener 1. The page gets null either way.
  if (*id >= 0 && *id <= std::numeric_limits<std::uint32_t>::max()) {
    events_.unlisten(call.site.webview_label, *event, static_cast<std::uint32_t>(*id));
  }
  call.responder.resolve(nullptr);
}

}  // namespace nuvari
