#pragma once

#include <string>

#include "support/result.h"

namespace nuvari {

// A warning message dialog with two buttons of the application's own wording.
struct MessageDialogRequest {
  std::string title;
  std::string message;
  std::string confirm_label;
  std::string cancel_label;
};

// Native message dialogs. `confirm` blocks its caller until the user answers (call it from the
// blocking pool, never from a task that others wait for); it answers true for the confirm button
// and false for the cancel button or a dismissal. The cancel button is the default, so that a stray
// Enter never confirms.
class Dialogs {
 public:
  virtual ~Dialogs() = default;
  virtual Result<bool> confirm(const MessageDialogRequest& request) = 0;
};

}  // namespace nuvari
