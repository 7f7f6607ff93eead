/*
 * Connects the page's updater commands to the update service. Each handler checks its arguments at
 * once and rejects bad ones through the call's responder; check, download and install then run on
 * the blocking pool and answer from there, while close is done directly in the handler. Download
 * progress takes a separate path, from the service's observer through a DownloadChannel to the
 * webview that made the call. The service is shared by the handlers, so the ids answered by one
 * command are valid in the others.
 */
#include "commands/updater/updater_plugin.h"

#include <atomic>
#include <limits>
#include <utility>

namespace nuvari {
namespace {

using nlohmann::json;

// `headers`: a list of [name, value] pairs of text.
Result<std::vector<HttpHeader>> headers_arg(const Invocation& call) {
  auto it = call.args.find("headers");
  std::vector<HttpHeader> headers;
  // A missing or null argument means no extra headers and is not an error.
  if (it == call.args.end() || it->is_null()) return headers;
  auto refuse = [&] {
    return fail(invalid_args_message("headers", call.command,
                                     "expected a sequence of [name, value] text pairs"));
  };
  if (!it->is_array()) return refuse();
  for (const auto& pair : *it) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return refuse();
    headers.push_back({pair[0].get<std::string>(), pair[1].get<std::string>()});
  }
  return headers;
}

Result<std::uint32_t> rid_arg(const Invocation& call, std::string_view key) {
  auto value = integer_arg(call, key);
  if (!value) return fail(value.error());
  // Checked before the cast, which would otherwise wrap: 4294967296 would become id 0 and -1 would
  // become 4294967295.
  if (*value < 0 || *value > std::numeric_limits<std::uint32_t>::max()) {
    return fail(invalid_args_message(key, call.command, "expected a resource id"));
  }
  return static_cast<std::uint32_t>(*value);
}

json handle_json(const UpdateHandle& handle) {
  const UpdateManifest& manifest = handle.offer.manifest;
  // Parses without exceptions: text that is not JSON gives a discarded value, which is answered as
  // null below.
  json raw = json::parse(handle.offer.raw_json, nullptr, false);
  return json{{"rid", handle.rid},
              {"currentVersion", handle.current_version},
              {"version", manifest.version_text},
              {"date", manifest.pub_date ? json(*manifest.pub_date) : json(nullptr)},
              {"body", manifest.notes ? json(*manifest.notes) : json(nullptr)},
              {"rawJson", raw.is_discarded() ? json(nullptr) : raw}};
}

// Messages of one download on the page's channel, numbered in the order they are sent.
class DownloadChannel {
 public:
  DownloadChannel(ShellBase& shell, std::string webview, std::int64_t channel)
      : shell_(shell), webview_(std::move(webview)), channel_(channel) {}

  void send(json message) {
    // The number is taken here and not at delivery, so it follows the order of the sends. It is
    // used up even if the webview is gone by then.
    const std::uint64_t index = next_index_++;
    // The closure copies the label, channel and index because it may run after this object is
    // destroyed. The webview is looked up by label only on delivery, since it may have closed; the
    // message is then dropped.
    shell_.post([&shell = shell_, webview = webview_, channel = channel_, index,
                 message = std::move(message)] {
      if (auto* view = shell.webview(webview))
        view->deliver_channel(channel, json{{"index", index}, {"message", message}});
    });
  }

  // The callbacks hold a bare `this`, so the channel must outlive the download; the download
  // command's closure ensures that by owning a shared pointer to it.
  DownloadObserver observer() {
    return {[this](std::optional<std::uint64_t> length) {
              json data = json::object();
              // With an unknown length, `data` is sent as an empty object without contentLength.
              if (length) data["contentLength"] = *length;
              send(json{{"event", "Started"}, {"data", data}});
            },
            [this](std::size_t chunk) {
              send(json{{"event", "Progress"}, {"data", {{"chunkLength", chunk}}}});
            },
            [this] {
              send(json{{"event", "Finished"}});
            }};
  }

 private:
  ShellBase& shell_;
  std::string webview_;
  std::int64_t channel_;
  std::atomic<std::uint64_t> next_index_{0};
};

// Runs `work` on the blocking pool and answers the call with its result there.
template <class Work>
void answer_later(ShellBase& shell, Invocation& call, Work work) {
  // Moves the responder out of the call, so a handler must do its rejecting before this and not
  // touch the responder afterwards. The shared pointer lets the closure be copied without copying
  // the responder.
  shell.tasks().spawn_blocking([responder = std::make_shared<Responder>(std::move(call.responder)),
                                work = std::move(work)]() mutable { responder->answer(work()); });
}

}  // namespace

void register_updater_plugin(ShellBase& shell, std::shared_ptr<UpdateService> service) {
  shell.add_plugin_command("plugin:updater|check", [&shell, service](Invocation& call) {
    auto headers = headers_arg(call);
    if (!headers) return call.responder.reject(headers.error());
    answer_later(shell, call, [service, headers = std::move(*headers)]() -> Result<json> {
      auto handle = service->check(headers);
      if (!handle) return fail(handle.error());
      return *handle ? handle_json(**handle) : json(nullptr);
    });
  });
  shell.add_plugin_command("plugin:updater|download", [&shell, service](Invocation& call) {
    auto rid = rid_arg(call, "rid");
    if (!rid) return call.responder.reject(rid.error());
    auto channel = integer_arg(call, "onEvent");
    if (!channel) return call.responder.reject(channel.error());
    auto messages = std::make_shared<DownloadChannel>(shell, call.site.webview_label, *channel);
    answer_later(shell, call, [service, messages, rid = *rid]() -> Result<json> {
      // `bytes` holds the package's resource id, not its content; install takes it as bytesRid.
      auto bytes = service->download(rid, messages->observer());
      if (!bytes) return fail(bytes.error());
      return json(*bytes);
    });
  });
  shell.add_plugin_command("plugin:updater|install", [&shell, service](Invocation& call) {
    auto update = rid_arg(call, "updateRid");
    if (!update) return call.responder.reject(update.error());
    auto bytes = rid_arg(call, "bytesRid");
    if (!bytes) return call.responder.reject(bytes.error());
    answer_later(shell, call,
                 [&shell, service, update = *update, bytes = *bytes]() -> Result<json> {
                   auto executable = service->install(update, bytes);
                   if (!executable) return fail(executable.error());
                   // Set only after a successful install, so a failed one leaves the restart
                   // target as it was.
                   shell.set_restart_executable(std::move(*executable));
                   return json(nullptr);
                 });
  });
  shell.add_plugin_command("plugin:resources|close", [service](Invocation& call) {
    auto rid = rid_arg(call, "rid");
    if (!rid) return call.responder.reject(rid.error());
    // An unknown id is ignored by the service, so closing twice also resolves with null.
    service->close(*rid);
    call.responder.resolve(nullptr);
  });
}

}  // namespace nuvari
