#pragma once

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
  // Dismisses every open dialog (each answers false), so that none keeps the application from
  // ending. Main thread only.
  void dismiss_all();

 private:
  bool run_dialog(const MessageDialogRequest& request);

  ShellBase& shell_;
  std::vector<GtkWidget*> open_;
};

}  // namespace nuvari
