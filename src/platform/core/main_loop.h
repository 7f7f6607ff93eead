#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <thread>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace nuvari {

// The GLib main loop of the main thread (GTK's loop in the GTK shell, a bare loop in the headless
// one). Window, tray and webview calls run here; any thread may post work to it.
class MainLoop {
 public:
  MainLoop();
  // Drops the work still queued: it belongs to this loop's owner, which ends with it. Call once
  // run() has returned.
  ~MainLoop();
  MainLoop(const MainLoop&) = delete;
  MainLoop& operator=(const MainLoop&) = delete;

  // Runs until quit(); answers the code given to quit().
  int run();
  // Ends run() with `exit_code`. Callable from any thread, also before run().
  void quit(int exit_code);
  // Queues `task` to run on the loop's thread, after the current event. Callable from any thread.
  void post(std::function<void()> task);
  // Queues `task` ahead of everything posted with post(), whenever that was. Callable from any thread.
  void post_ahead(std::function<void()> task);
  bool on_loop_thread() const;

 private:
  struct Posted;
  static int run_posted(void* data);
  static void delete_posted(void* data);
  void attach(std::function<void()> task, int priority);

  GMainContext* context_;
  GMainLoop* loop_;
  int exit_code_ = 0;
  bool quit_requested_ = false;
  std::thread::id owner_ = std::this_thread::get_id();
  std::mutex queued_mutex_;
  std::set<unsigned> queued_;  // the GLib sources of posted work not run or dropped yet
};

}  // namespace nuvari
