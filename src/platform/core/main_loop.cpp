#include "platform/core/main_loop.h"

#include <utility>

#include <glib.h>

namespace nuvari {

struct MainLoop::Posted {
  MainLoop* loop;
  std::function<void()> task;
  unsigned source = 0;
};

int MainLoop::run_posted(void* data) {
  static_cast<Posted*>(data)->task();
  return G_SOURCE_REMOVE;
}

// Called by GLib once the work ran or was dropped.
void MainLoop::delete_posted(void* data) {
  auto* posted = static_cast<Posted*>(data);
  {
    std::lock_guard lock(posted->loop->queued_mutex_);
    posted->loop->queued_.erase(posted->source);
  }
  delete posted;
}

// The loop uses the thread-default main context of the thread that creates it: GTK and WebKitGTK
// dispatch on the global default context, so the main thread's loop must be that one.
MainLoop::MainLoop() : context_(g_main_context_ref(g_main_context_default())), loop_(g_main_loop_new(context_, FALSE)) {}

MainLoop::~MainLoop() {
  std::set<unsigned> queued;
  {
    std::lock_guard lock(queued_mutex_);
    queued.swap(queued_);
  }
  for (const auto id : queued) {
    if (auto* source = g_main_context_find_source_by_id(context_, id)) g_source_destroy(source);
  }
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
  auto* posted = new Posted{this, std::move(task)};
  g_source_set_callback(source, &MainLoop::run_posted, posted, &MainLoop::delete_posted);
  {
    // Held until the id is known, so that the work, run at once on the loop's thread, finds it.
    std::lock_guard lock(queued_mutex_);
    posted->source = g_source_attach(source, context_);
    queued_.insert(posted->source);
  }
  g_source_unref(source);
}

bool MainLoop::on_loop_thread() const { return std::this_thread::get_id() == owner_; }

}  // namespace nuvari
