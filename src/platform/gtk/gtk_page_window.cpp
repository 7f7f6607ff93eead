/*
 * Runs a GTK window around a WebKit view and connects the page in it with the shell. A message
 * from the page is parsed, marked with the window's label and the page's origin, and handed to the
 * shell; the answer returns through the main loop. Events and channel messages go the other way,
 * as function calls with arguments. GTK's signals keep the focus state and become window events,
 * and navigation outside the page's origin is refused. Once GTK destroys the window, its pointer
 * is null and the operations that need it fail or do nothing.
 */
#include "platform/gtk/gtk_page_window.h"

#include <gdk/gdkx.h>
#include <malloc.h>
#ifdef NUVARI_TEST_HOOKS
#include <cairo.h>
#endif

#include <cmath>
#include <cstring>
#include <utility>

#include "platform/gtk/gtk_monitors.h"
#include "platform/gtk/gtk_sized_view.h"
#include "platform/gtk/gtk_webview_settings.h"

namespace nuvari {
namespace {

using nlohmann::json;

// Bytes that are not valid UTF-8 become replacement characters; the default handler would throw.
// The -1 keeps the text on one line.
std::string dump(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

struct ReplyUnref {
  void operator()(WebKitScriptMessageReply* reply) const { webkit_script_message_reply_unref(reply); }
};

// Finishing the call is what yields its value and error, and both belong to the caller, so they
// are freed here. A script that fails therefore goes unnoticed by whoever started it.
void log_call_failure(GObject* view, GAsyncResult* result, gpointer) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
  if (value != nullptr) g_object_unref(value);
  g_clear_error(&error);
}

#ifdef NUVARI_TEST_HOOKS
// The test seams that read the page (the control socket's alone) wait for WebKit's answer in a
// nested iteration of the main loop, for a while at most: a page that hangs never answers. The
// state of the answer lives on until WebKit hands it over, also after a wait that gave up.
constexpr guint kPageAnswerSeconds = 15;
std::string page_silent() { return "the page did not answer within " + std::to_string(kPageAnswerSeconds) + " s"; }

// A callback's data: its own reference to the state, which it releases when it runs.
template <typename State>
gpointer hold(const std::shared_ptr<State>& state) {
  // The C callback takes a plain pointer, so a heap copy of the shared_ptr carries the reference.
  // Each hold needs exactly one release.
  return new std::shared_ptr<State>(state);
}
template <typename State>
std::shared_ptr<State> release(gpointer data) {
  // The unique_ptr deletes the heap copy on return, while the returned copy keeps the state alive
  // for the callback.
  std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
  return *held;
}

// Iterates the main loop until `done`, kPageAnswerSeconds at most; answers whether it came.
bool wait_for_page(const bool& done) {
  bool expired = false;
  // The timer also wakes the blocking iteration below, which could otherwise sleep for good when
  // no other event arrives.
  const guint timer = g_timeout_add_seconds(kPageAnswerSeconds, +[](gpointer flag) -> gboolean {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
  }, &expired);
  while (!done && !expired) g_main_context_iteration(nullptr, TRUE);
  // The timer points at a local variable, so it must not outlive this call. Once it has fired, it
  // has already removed itself, and its id is no longer valid.
  if (!expired) g_source_remove(timer);
  return done;
}

// The elements that match `selector`, each with its text, its data attributes and its box in the
// pixels of a snapshot (CSS pixels times the device's ratio), as JSON text.
constexpr const char* kPageElementsScript = R"(
  const pixels = (length) => Math.round(length * window.devicePixelRatio);
  return JSON.stringify(Array.from(document.querySelectorAll(selector), (element) => {
    const box = element.getBoundingClientRect();
    return { text: element.innerText, data: { ...element.dataset },
             rect: { x: pixels(box.x), y: pixels(box.y), width: pixels(box.width), height: pixels(box.height) } };
  }));
)";
#endif

// The agent's heap keeps the pages that start-up and a shown panel freed, and the panel stays hidden
// most of the day: they go back to the system a while after the page has loaded and after each
// hide, once the page's first calls are answered.
constexpr guint kHeapReleaseDelaySeconds = 10;
// The id of the running timer, 0 when there is none.
guint pending_heap_release = 0;

// Requests made while a timer runs share it and do not postpone it: hides at 0 s and 6 s lead to
// one release at about 10 s.
void release_free_heap_later() {
  if (pending_heap_release != 0) return;
  pending_heap_release = g_timeout_add_seconds(kHeapReleaseDelaySeconds, +[](gpointer) -> gboolean {
    // Cleared so that the next request can start a new timer.
    pending_heap_release = 0;
    (void)malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

// What the window manager may do with the window besides moving it: GTK has settings for resizing
// and closing only, the rest goes to the window manager as the window's Motif functions.
GdkWMFunction window_functions(const WindowConfig& config) {
  // The flags name what is allowed: a window that is only resizable and closable gets move, resize
  // and close.
  int functions = GDK_FUNC_MOVE;
  if (config.resizable) functions |= GDK_FUNC_RESIZE;
  if (config.minimizable) functions |= GDK_FUNC_MINIMIZE;
  if (config.maximizable) functions |= GDK_FUNC_MAXIMIZE;
  if (config.closable) functions |= GDK_FUNC_CLOSE;
  return static_cast<GdkWMFunction>(functions);
}

}  // namespace

GtkPageWindow::GtkPageWindow(ShellBase& shell, const WindowConfig& config, WebKitWebContext* context)
    : WindowBase(config.label), shell_(shell), size_{config.width, config.height}, skip_taskbar_(config.skip_taskbar) {
  content_ = webkit_user_content_manager_new();
  // The name registered here has to match the detail of the signal below. The null world is the
  // page's own script world, where its scripts can reach the handler.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "nuvari", nullptr);
  g_signal_connect(content_, "script-message-with-reply-received::nuvari", G_CALLBACK(on_message), this);

  view_ = new_sized_web_view(context, content_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  apply_lean_view_settings(settings);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
#ifdef NUVARI_TEST_HOOKS
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#endif
  // Connected before the load at the end of the constructor, so that the first navigation passes
  // the same check as later ones.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
  // TRUE tells WebKit that the menu is dealt with, so none appears.
  g_signal_connect(view_, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }), nullptr);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), config.title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window_), config.decorations);
  gtk_window_set_resizable(GTK_WINDOW(window_), config.resizable);
  gtk_window_set_keep_above(GTK_WINDOW(window_), config.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), config.skip_taskbar);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), config.skip_taskbar);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), config.focus);
  // To the window manager such a window is a tool panel, not a document window one maximises or
  // minimises; the functions set below say the same in the Motif hints.
  if (!config.maximizable && !config.minimizable) {
    gtk_window_set_type_hint(GTK_WINDOW(window_), GDK_WINDOW_TYPE_HINT_UTILITY);
  }
  if (auto icon = shell.context().default_window_icon) {
    // The bytes are copied, so the pixbuf does not depend on the icon's own buffer. The pixels are
    // RGBA with 8 bits a channel, which makes a row of a 32 pixel wide icon 128 bytes.
    GBytes* bytes = g_bytes_new(icon->rgba.data(), icon->rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, int(icon->width), int(icon->height),
                                                  int(icon->width * 4));
    gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(bytes);
  }
  // The view's size request alone sizes the window: GTK keeps a window that is not resizable at
  // least at its default size, which would hold the panel at its first height.
  gtk_widget_set_size_request(GTK_WIDGET(view_), int(std::lround(size_.width)), int(std::lround(size_.height)));
  // The view now lives and dies with the window, which is why on_destroy clears both pointers.
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(on_focus_in), this);
  g_signal_connect(window_, "focus-out-event", G_CALLBACK(on_focus_out), this);
  g_signal_connect(window_, "unmap", G_CALLBACK(on_unmap), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  gtk_widget_show(GTK_WIDGET(view_));
  // Realizing creates the native window without showing it; the next call needs that window to
  // exist.
  gtk_widget_realize(window_);
  gdk_window_set_functions(gtk_widget_get_window(window_), window_functions(config));

  const std::string uri = std::string(kOrigin) + "/" + config.url;
  webkit_web_view_load_uri(view_, uri.c_str());
  // Placed before it is shown, so that it does not first appear elsewhere and then jump.
  if (config.center) center();
  if (config.visible) {
    show();
    if (config.focus) set_focus();
  }
}

// When GTK has already destroyed the window, on_destroy has set window_ to null and only the
// content manager is left to release. Otherwise the handlers go first: destroying the window would
// emit unmap and destroy, and those would call back into an object that is being torn down.
GtkPageWindow::~GtkPageWindow() {
  if (window_ != nullptr) {
    g_signal_handlers_disconnect_by_data(window_, this);
    gtk_widget_destroy(window_);
  }
  g_signal_handlers_disconnect_by_data(content_, this);
  g_object_unref(content_);
}

bool GtkPageWindow::is_page_uri(const char* uri) {
  if (uri == nullptr) return false;
  const std::string_view text(uri);
  const std::string_view origin(kOrigin);
  return text == origin || (text.starts_with(origin) && text.size() > origin.size() && text[origin.size()] == '/');
}

// GTK's factor from application to physical pixels. The value 1 after destruction keeps the
// conversions usable.
double GtkPageWindow::scale() const { return window_ != nullptr ? gtk_widget_get_scale_factor(window_) : 1.0; }

Result<PhysicalSize> GtkPageWindow::outer_size() const {
  if (window_ == nullptr) return fail("the window is destroyed");
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  // GTK answers in application pixels: 400 by 600 at scale 2 is reported as 800 by 1200.
  return PhysicalSize{static_cast<std::uint32_t>(width * scale()), static_cast<std::uint32_t>(height * scale())};
}

Result<PhysicalPosition> GtkPageWindow::outer_position() const {
  if (window_ == nullptr) return fail("the window is destroyed");
  int x = 0;
  int y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  return PhysicalPosition{static_cast<std::int32_t>(x * scale()), static_cast<std::int32_t>(y * scale())};
}

Result<double> GtkPageWindow::scale_factor() const {
  if (window_ == nullptr) return fail("the window is destroyed");
  return scale();
}

Result<bool> GtkPageWindow::is_visible() const {
  if (window_ == nullptr) return fail("the window is destroyed");
  return gtk_widget_get_visible(window_) != FALSE;
}

Result<bool> GtkPageWindow::is_focused() const {
  if (window_ == nullptr) return fail("the window is destroyed");
  return gtk_window_is_active(GTK_WINDOW(window_)) != FALSE;
}

Result<void> GtkPageWindow::show() {
  if (window_ == nullptr) return fail("the window is destroyed");
  gtk_widget_show(window_);
  return {};
}

Result<void> GtkPageWindow::hide() {
  if (window_ == nullptr) return fail("the window is destroyed");
  gtk_widget_hide(window_);
  // A show before the timer ends does not cancel it.
  release_free_heap_later();
  return {};
}

Result<void> GtkPageWindow::set_focus() {
  if (window_ == nullptr) return fail("the window is destroyed");
  // A tray click reaches us over D-Bus without a user time; window managers that prevent focus
  // stealing accept the X server's current time, not the "current time" placeholder.
  guint32 time = GDK_CURRENT_TIME;
  // Only an X11 window can ask the X server for its time; on other backends the placeholder stays.
  GdkWindow* native = gtk_widget_get_window(window_);
  if (native != nullptr && GDK_IS_X11_WINDOW(native)) time = gdk_x11_get_server_time(native);
  gtk_window_present_with_time(GTK_WINDOW(window_), time);
  return {};
}

// Uses the monitor that shows the window's top left corner, or the primary one when the corner
// lies on none. The whole calculation is in physical pixels, which set_position converts back.
Result<void> GtkPageWindow::center() {
  if (window_ == nullptr) return fail("the window is destroyed");
  auto position = outer_position();
  auto monitor = position ? gtk_monitor_at(position->x, position->y) : std::nullopt;
  if (!monitor) monitor = gtk_primary_monitor();
  if (!monitor) return fail("no monitor");
  // The size surely holds a value, since window_ was checked above.
  auto size = *outer_size();
  const auto& area = monitor->work_area;
  // Signed arithmetic lets a window larger than the work area get a negative offset where unsigned
  // values would wrap. For example, a 400 wide window in a 1920 wide area at x = 0 goes to x =
  // 760.
  return set_position({area.position.x + (std::int32_t(area.size.width) - std::int32_t(size.width)) / 2,
                       area.position.y + (std::int32_t(area.size.height) - std::int32_t(size.height)) / 2});
}

Result<void> GtkPageWindow::set_position(PhysicalPosition position) {
  if (window_ == nullptr) return fail("the window is destroyed");
  const double factor = scale();
  // The reverse of outer_position, rounded to the nearest application pixel: 301 at scale 2 is
  // 150.5 and becomes 151.
  gtk_window_move(GTK_WINDOW(window_), int(std::lround(position.x / factor)), int(std::lround(position.y / factor)));
  return {};
}

Result<void> GtkPageWindow::set_size(LogicalSize size) {
  if (window_ == nullptr) return fail("the window is destroyed");
  // Written as a negated comparison because any comparison with NaN is false, so NaN is refused
  // too. Infinity passes the first tests and is caught by isfinite.
  if (!(size.width >= 1) || !(size.height >= 1) || !std::isfinite(size.width) || !std::isfinite(size.height)) {
    return fail("invalid window size");
  }
  // Kept unrounded, since describe reports the size as it was asked for.
  size_ = size;
  const int width = int(std::lround(size.width));
  const int height = int(std::lround(size.height));
  // The request is the least size GTK gives the view, so it has to change before the resize, or
  // the window could not shrink below the old one.
  gtk_widget_set_size_request(GTK_WIDGET(view_), width, height);
  gtk_window_resize(GTK_WINDOW(window_), width, height);
  return {};
}

Result<void> GtkPageWindow::set_skip_taskbar(bool skip) {
  if (window_ == nullptr) return fail("the window is destroyed");
  skip_taskbar_ = skip;
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip);
  gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), skip);
  return {};
}

Result<std::optional<Monitor>> GtkPageWindow::monitor_from_point(double x, double y) const { return gtk_monitor_at(x, y); }

Result<std::optional<Monitor>> GtkPageWindow::primary_monitor() const { return gtk_primary_monitor(); }

Result<std::vector<Monitor>> GtkPageWindow::available_monitors() const { return gtk_monitors(); }

json GtkPageWindow::describe() const {
  auto state = WindowBase::describe();
  state["logicalSize"] = {{"width", size_.width}, {"height", size_.height}};
  state["skipTaskbar"] = skip_taskbar_;
  state["refusedNavigations"] = refused_;
#ifdef NUVARI_TEST_HOOKS
  state["pageCalls"] = page_calls_;
#endif
  // The view goes with the window, so these entries are missing after destruction.
  if (window_ != nullptr) {
    state["decorated"] = gtk_window_get_decorated(GTK_WINDOW(window_)) != FALSE;
    state["resizable"] = gtk_window_get_resizable(GTK_WINDOW(window_)) != FALSE;
    const char* uri = webkit_web_view_get_uri(view_);
    state["uri"] = uri != nullptr ? uri : "";
  }
  return state;
}

// Runs `body` as the body of an async function with `first` as a number and `second` as JSON text,
// which the script parses itself. The call does not wait, and after destruction it is dropped.
// `first` has to hold a number, or the conversion throws.
void GtkPageWindow::call_page(const char* body, const json& first, const json& second) {
  if (window_ == nullptr) return;
  // Real arguments: the data never becomes script text.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&builder, "{sv}", "first", g_variant_new_double(first.get<double>()));
  g_variant_builder_add(&builder, "{sv}", "second", g_variant_new_string(dump(second).c_str()));
  // The -1 says that the body ends at its null character. The builder's result is a floating
  // reference, which WebKit takes over.
  webkit_web_view_call_async_javascript_function(view_, body, -1, g_variant_builder_end(&builder), nullptr, nullptr,
                                                 nullptr, log_call_failure, nullptr);
}

// The handler's id travels as a double, the number type of JavaScript, which is exact for integers
// up to 2^53. A page that has not set up its bridge ignores the event without an error.
void GtkPageWindow::dispatch_event(std::int64_t handler, const json& event) {
  call_page("const bridge = window.__nuvari; if (bridge) bridge.dispatch(first, JSON.parse(second));",
            json(double(handler)), event);
}

// Takes the same way as dispatch_event, with the channel's id as the number and the bridge's
// channel function as the receiver.
void GtkPageWindow::deliver_channel(std::int64_t channel_id, const json& message) {
  call_page("const bridge = window.__nuvari; if (bridge) bridge.channel(first, JSON.parse(second));",
            json(double(channel_id)), message);
}

#ifdef NUVARI_TEST_HOOKS
Result<void> GtkPageWindow::snapshot_png(const std::string& path) {
  if (window_ == nullptr) return fail("the window is destroyed");
  struct Pending {
    bool done = false;
    cairo_surface_t* surface = nullptr;
    std::string error;
    ~Pending() {
      if (surface != nullptr) cairo_surface_destroy(surface);
    }
  };
  // Shared between this call and the callback: after a wait that gave up, the late callback still
  // writes to live memory, and the last owner destroys the surface.
  auto pending = std::make_shared<Pending>();
  webkit_web_view_get_snapshot(
      view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto state = release<Pending>(data);
        GError* error = nullptr;
        state->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (error != nullptr) state->error = error->message;
        g_clear_error(&error);
        state->done = true;
      },
      hold(pending));
  // Other events of the main loop are handled during this wait.
  if (!wait_for_page(pending->done)) return fail("snapshot failed: " + page_silent());
  if (pending->surface == nullptr) return fail("snapshot failed: " + pending->error);
  if (cairo_surface_write_to_png(pending->surface, path.c_str()) != CAIRO_STATUS_SUCCESS)
    return fail(std::string("cannot write ") + path);
  return {};
}

Result<json> GtkPageWindow::page_elements(const std::string& selector) {
  if (window_ == nullptr) return fail("the window is destroyed");
  struct Pending {
    bool done = false;
    std::string text;
    std::string error;
  };
  auto pending = std::make_shared<Pending>();
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
  // The selector is passed as an argument too, so quotes in it cannot break the script.
  g_variant_builder_add(&builder, "{sv}", "selector", g_variant_new_string(selector.c_str()));
  webkit_web_view_call_async_javascript_function(
      view_, kPageElementsScript, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto state = release<Pending>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, &error);
        // There is no value when the script threw, for instance on an invalid selector; the error
        // then carries the message.
        if (value != nullptr) {
          char* text = jsc_value_to_string(value);
          state->text = text;
          g_free(text);
          g_object_unref(value);
        }
        if (error != nullptr) state->error = error->message;
        g_clear_error(&error);
        state->done = true;
      },
      hold(pending));
  if (!wait_for_page(pending->done)) return fail("the page's elements " + selector + ": " + page_silent());
  if (!pending->error.empty()) return fail("the page's elements " + selector + ": " + pending->error);
  // Parsing without exceptions turns malformed text into a discarded value, which is no array and
  // so fails the next check.
  auto elements = json::parse(pending->text, nullptr, false);
  if (!elements.is_array())
    return fail("the page's elements " + selector + ": not a list: " + pending->text);
  return elements;
}
#endif

// Turns a message of the page into an Invocation for the shell. Each path returns TRUE, which
// tells WebKit that the reply is handled here, even when the answer comes after this function has
// returned.
gboolean GtkPageWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // WebKit's own reference may end with this call, so the reply gets one that lasts as long as the
  // last copy of the sink. The context is held likewise, because the answer's value is created in
  // it.
  std::shared_ptr<WebKitScriptMessageReply> held(webkit_script_message_reply_ref(reply), ReplyUnref());
  std::shared_ptr<JSCContext> context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))),
                                      [](JSCContext* c) { g_object_unref(c); });
  // The sink keeps a reference to the shell, not to the window, so an answer does not need the
  // window to exist any more. The shell has to outlive the responders.
  ShellBase& shell = self->shell_;
  // Answers may come from any thread; WebKit is only touched on the main thread.
  auto sink = [&shell, held, context](std::string text) {
    shell.post([held, context, text = std::move(text)] {
      JSCValue* answer = jsc_value_new_string(context.get(), text.c_str());
      webkit_script_message_reply_return_value(held.get(), answer);
      g_object_unref(answer);
    });
  };
  if (!jsc_value_is_string(value)) {
    // No command has been parsed yet, so the responder gets an empty name.
    Responder("", sink).reject("the bridge message is not a string");
    return TRUE;
  }
  char* text = jsc_value_to_string(value);
  auto call = parse_page_call(text);
  g_free(text);
  if (!call) {
    // The page gets the parser's error as the rejection of its call.
    Responder("", sink).reject(call.error());
    return TRUE;
  }
#ifdef NUVARI_TEST_HOOKS
  ++self->page_calls_[call->command];
#endif
  Invocation invocation;
  invocation.command = call->command;
  invocation.args = std::move(call->args);
  invocation.site.window_label = self->WindowBase::label();
  invocation.site.webview_label = self->WindowBase::label();
  const char* uri = webkit_web_view_get_uri(self->view_);
  // The origin comes from the address the view shows, not from anything in the message, so a page
  // cannot claim to be local. Without an address the call counts as remote.
  invocation.site.origin = is_page_uri(uri) ? CallOrigin::local_page() : CallOrigin::remote(uri != nullptr ? uri : "");
  invocation.responder = Responder(invocation.command, sink);
  shell.handle_page_call(std::move(invocation));
  return TRUE;
}

gboolean GtkPageWindow::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                         gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // FALSE leaves the decision to WebKit. This has to come first, because a response decision is
  // not a navigation decision and the cast below would not fit it.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* navigation = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(navigation));
  // A new window is refused even for the page's own origin; a navigation is refused only when it
  // leaves that origin.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !is_page_uri(uri)) {
    self->refused_.emplace_back(uri != nullptr ? uri : "");
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

void GtkPageWindow::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // A new document: the listeners of the old one went with it.
  if (event == WEBKIT_LOAD_STARTED) self->shell_.events().forget_webview(self->WindowBase::label());
  // Start-up leaves freed memory behind as well, so a finished load asks for the release just as a
  // hide does.
  if (event == WEBKIT_LOAD_FINISHED) release_free_heap_later();
}

gboolean GtkPageWindow::on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  self->holds_focus_ = true;
  WindowEvent event(WindowEventKind::kFocusChanged, true);
  self->deliver(event);
  return FALSE;
}

// The flag is read and cleared in one step. Hide and show again quickly: on_unmap clears the flag,
// the late loss finds it false with the window visible, and is dropped. A loss while the flag is
// set is delivered, and so is one that arrives while the window is still hidden.
gboolean GtkPageWindow::on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // The X server reports the focus loss of a hide only later, and by then the window can be shown
  // again without having had the focus since: that loss belongs to the previous showing, and
  // passing it on would hide the panel that was just reopened.
  const bool stale = !std::exchange(self->holds_focus_, false) && gtk_widget_get_visible(self->window_);
  if (stale) return FALSE;
  WindowEvent event(WindowEventKind::kFocusChanged, false);
  self->deliver(event);
  return FALSE;
}

// Ends the showing for the focus state; only a new focus-in sets the flag again.
void GtkPageWindow::on_unmap(GtkWidget*, gpointer data) { static_cast<GtkPageWindow*>(data)->holds_focus_ = false; }

gboolean GtkPageWindow::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  WindowEvent event(WindowEventKind::kCloseRequested);
  // TRUE stops GTK's default, which is to destroy the window. With FALSE the destruction goes
  // ahead and on_destroy follows.
  return self->deliver(event) ? TRUE : FALSE;
}

void GtkPageWindow::on_destroy(GtkWidget*, gpointer data) {
  auto* self = static_cast<GtkPageWindow*>(data);
  // Cleared before the event is delivered, so that its listeners already see the window as
  // destroyed and the destructor does not destroy it a second time.
  self->window_ = nullptr;
  self->view_ = nullptr;
  WindowEvent event(WindowEventKind::kDestroyed);
  self->deliver(event);
}

}  // namespace nuvari
