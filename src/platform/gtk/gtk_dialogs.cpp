/*
 * Shows modal confirmations on the main loop's thread for callers on any thread. A caller already
 * there runs the dialog directly; another posts it and waits on a future, checking at each poll
 * whether the application is ending. Ending refuses later dialogs and cancels those still open.
 */
#include "platform/gtk/gtk_dialogs.h"

#include <chrono>
#include <future>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "support/long_wait.h"

namespace nuvari {
namespace {

// How often a caller waiting for an answer looks at the application's end.
constexpr auto kAnswerPoll = std::chrono::milliseconds(100);
constexpr std::string_view kDialogAfterTheEnd =
    "the dialog could not be shown: the application is ending";

}  // namespace

bool GtkDialogs::run_dialog(const MessageDialogRequest& request) {
  if (ended_.load() || application_end().tripped()) return false;
  // The text goes in as an argument of "%s", so a percent sign in it is shown as it stands.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL,
                         request.confirm_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  open_.push_back(dialog);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  std::erase(open_, dialog);
  gtk_widget_destroy(dialog);
  // Closing the window gives a different response from either button, and so counts as false.
  return response == GTK_RESPONSE_ACCEPT;
}

void GtkDialogs::dismiss_open() {
  for (GtkWidget* dialog : open_) gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
}

void GtkDialogs::end() {
  // Set before the dismissal, so that a dialog still queued finds it and returns false instead of
  // opening afterwards.
  ended_.store(true);
  if (shell_.main_loop().on_loop_thread()) {
    dismiss_open();
  } else {
    shell_.post([this] { dismiss_open(); });
  }
}

std::future<bool> GtkDialogs::post(const MessageDialogRequest& request) {
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  // `request` is copied because the caller may stop waiting and return before this runs.
  shell_.post([this, request, answer] { answer->set_value(run_dialog(request)); });
  return future;
}

Result<bool> GtkDialogs::confirm(const MessageDialogRequest& request) {
  // Waiting on the future here would block the very thread that has to run the posted dialog.
  if (shell_.main_loop().on_loop_thread()) return run_dialog(request);
  // A loop that has ended runs no more posted work: the end is the answer then.
  if (application_end().tripped()) return fail(std::string(kDialogAfterTheEnd));
  auto future = post(request);
  while (future.wait_for(kAnswerPoll) != std::future_status::ready) {
    if (application_end().tripped()) return fail(std::string(kDialogAfterTheEnd));
  }
  // If the posted work is destroyed unrun, its promise breaks and get() throws, which becomes the
  // same error.
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail(std::string(kDialogAfterTheEnd));
  }
}

}  // namespace nuvari
