#include "platform/core/main_loop.h"


#include <glib.h>

namespace nuvari {
namespace {

gboolean run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

// The loop uses the thread-default main context of the thread that creates it: GTK and WebKitGTK
// dispatch on the global default context, so the main thread's loop must be that one.
MainLoop::MainLoop() : context_(g_main_context_ref(g_main_context_default())), loop_(g_main_loop_new(context_, FALSE)) {}

MainLoop::~MainLoop() {
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

int MainLoop::run() {
  if (!quit_requested_) g_main_loop_run(loop_);
  return exit_code_;
}

void MainLoop::quit(int exit_code) {
  post([this, exit_code] {
    exit_code_ = exit_code;
    quit_requested_ = true;
    g_main_loop_quit(loop_);
  });
}

void MainLoop::post(std::function<void()> task) { attach(std::move(task), G_PRIORITY_DEFAULT); }

// GLib dispatches the ready sources of the highest priority only, so a higher one overtakes.
void MainLoop::post_ahead(std::function<void()> task) { attach(std::move(task), G_PRIORITY_HIGH); }

void MainLoop::attach(std::function<void()> task, int priority) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, priority);
  g_source_set_callback(source, run_posted, new std::function<void()>(std::move(task)), delete_posted);
  g_source_attach(source, context_);
  g_source_unref(source);
}

bool MainLoop::on_loop_thread() const { return std::this_thread::get_id() == owner_; }

}  // namespace nuvari
