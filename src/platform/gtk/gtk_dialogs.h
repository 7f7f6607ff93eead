#pragma once

#include <atomic>
#include <future>
#include <vector>

#include "platform/core/shell_base.h"
#include "platform/dialogs.h"

typedef struct _GtkWidget GtkWidget;

namespace nuvari {

// GtkMessageDialog on the main thread; callers on other threads wait for the answer, or for the
// application's end.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(ShellBase& shell) : shell_(shell) {}
  Result<bool> confirm(const MessageDialogRequest& request) override;
  // Queues the dialog on the main loop, as `confirm` does for a caller on another thread.
  std::future<bool> post(const MessageDialogRequest& request);
  // Dismisses every open dialog (each answers false) and opens none from now on (each answers as
  // dismissed at once), so that none keeps the application from ending: a dialog's loop of its own
  // would outlast the application's. Any thread.
  void end();

 private:
  bool run_dialog(const MessageDialogRequest& request);
  void dismiss_open();

  ShellBase& shell_;
  std::atomic<bool> ended_{false};
  std::vector<GtkWidget*> open_;
};

}  // namespace nuvari
