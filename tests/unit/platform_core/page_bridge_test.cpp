/*
 * Checks the path of a page's call: its JSON text is parsed into a command and arguments, typed
 * readers take values out of the arguments, and a responder sends the reply back as JSON. Events
 * take a separate path through a hub that records which webview listens to what.
 */
#include <gtest/gtest.h>

#include "platform/core/page_bridge.h"

namespace nuvari {
namespace {

using nlohmann::json;

// The callback keeps a pointer to this object, so the Sink must stay in place and outlive the
// responders made from it.
struct Sink {
  std::vector<json> replies;
  Responder::Sink make() {
    return [this](std::string text) { replies.push_back(json::parse(text)); };
  }
};

// The first answer wins and later ones are ignored. A responder destroyed without an answer sends
// an error naming its command. After a move only the target answers, so the three blocks leave
// three replies, in the order of the blocks.
TEST(PageBridgeTest, EveryCallIsAnsweredExactlyOnce) {
  Sink sink;
  {
    Responder responder("cmd", sink.make());
    responder.resolve(1);
    responder.resolve(2);
    responder.reject("late");
  }
  { Responder dropped("tray_get_status", sink.make()); }
  {
    Responder moved("moved", sink.make());
    Responder target = std::move(moved);
    target.answer(Result<json>(json("ok")));
  }
  ASSERT_EQ(sink.replies.size(), 3u);
  EXPECT_EQ(sink.replies[0], (json{{"ok", true}, {"value", 1}}));
  EXPECT_EQ(sink.replies[1], (json{{"ok", false}, {"error", "Command tray_get_status ended without an answer"}}));
  EXPECT_EQ(sink.replies[2], (json{{"ok", true}, {"value", "ok"}}));
}

// Missing and null arguments both become an empty object, but an array is refused. The command
// must be present and a string.
TEST(PageBridgeTest, ReadsThePagesMessages) {
  struct Case {
    std::string text;
    bool ok;
    std::string command;
    json args;
  };
  const std::vector<Case> cases = {
      {R"({"cmd":"tray_get_status","args":{}})", true, "tray_get_status", json::object()},
      {R"({"cmd":"open_external","args":{"url":"https://a.example/"}})", true, "open_external", {{"url", "https://a.example/"}}},
      {R"({"cmd":"tray_quit"})", true, "tray_quit", json::object()},
      {R"({"cmd":"tray_quit","args":null})", true, "tray_quit", json::object()},
      {R"({"cmd":"x","args":[1]})", false, "", nullptr},
      {R"({"cmd":3})", false, "", nullptr},
      {R"({"args":{}})", false, "", nullptr},
      {R"([])", false, "", nullptr},
      {R"({"cmd":)", false, "", nullptr},
  };
  for (const auto& c : cases) {
    auto call = parse_page_call(c.text);
    ASSERT_EQ(call.has_value(), c.ok) << c.text;
    // A refused message has no call to look into, so the last two columns of those rows are
    // unused.
    if (!c.ok) continue;
    EXPECT_EQ(call->command, c.command);
    EXPECT_EQ(call->args, c.args);
  }
}

// A number reader accepts a whole number such as 3. An integer reader accepts 4.0, which has no
// fraction, and refuses 120.5. A missing key and a wrong type give different texts, and both name
// the argument and the command.
TEST(PageBridgeTest, PageArgumentsUseTheFrameworkTexts) {
  Invocation call;
  call.command = "tray_set_panel_height";
  call.args = {{"height", 120.5}, {"text", "x"}, {"count", 3}, {"nothing", nullptr}, {"whole", 4.0}};
  EXPECT_EQ(*number_arg(call, "height"), 120.5);
  EXPECT_EQ(*number_arg(call, "count"), 3.0);
  EXPECT_EQ(*integer_arg(call, "whole"), 4);
  EXPECT_EQ(number_arg(call, "missing").error(),
            "invalid args `missing` for command `tray_set_panel_height`: command tray_set_panel_height missing required key missing");
  EXPECT_EQ(number_arg(call, "text").error(),
            "invalid args `text` for command `tray_set_panel_height`: invalid type: string \"x\", expected f64");
  EXPECT_EQ(string_arg(call, "nothing").error(),
            "invalid args `nothing` for command `tray_set_panel_height`: invalid type: null, expected a string");
  EXPECT_FALSE(integer_arg(call, "height"));
}

// Removal needs the webview, the event and the id to agree. After the id from "main" is removed,
// the one listener left for the event belongs to "other".
TEST(PageBridgeTest, ListenersBelongToTheirWebviewAndEvent) {
  EventHub hub;
  auto a = hub.listen("main", "tray-state-changed", 1);
  auto b = hub.listen("main", "auth-callback-success", 2);
  hub.listen("other", "tray-state-changed", 3);
  EXPECT_NE(a, b);
  EXPECT_EQ(hub.listeners_of("tray-state-changed").size(), 2u);
  hub.unlisten("other", "tray-state-changed", a);  // another webview's id removes nothing
  EXPECT_EQ(hub.listeners_of("tray-state-changed").size(), 2u);
  hub.unlisten("main", "tray-state-changed", a);
  EXPECT_EQ(hub.listeners_of("tray-state-changed").size(), 1u);
  // Drops what the webview still listens to without naming events or ids; here that is the
  // listener with id b.
  hub.forget_webview("main");
  EXPECT_TRUE(hub.listeners_of("auth-callback-success").empty());
}

}  // namespace
}  // namespace nuvari
