#pragma once

#include "platform/core/shell_base.h"
#include "platform/dialogs.h"

namespace nuvari {

// GtkMessageDialog on the main thread; callers on other threads wait for the answer.
class GtkDialogs final : public Dialogs {
 public:
  explicit GtkDialogs(ShellBase& shell) : shell_(shell) {}
  Result<bool> confirm(const MessageDialogRequest& request) override;

 private:
  ShellBase& shell_;
};

}  // namespace nuvari
