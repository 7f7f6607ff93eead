#include "platform/gtk/gtk_dialogs.h"

#include <future>

#include <gtk/gtk.h>

namespace nuvari {
namespace {

bool run_dialog(const MessageDialogRequest& request) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                             request.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), request.cancel_label.c_str(), GTK_RESPONSE_CANCEL,
                         request.confirm_label.c_str(), GTK_RESPONSE_ACCEPT, nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return response == GTK_RESPONSE_ACCEPT;
}

}  // namespace

Result<bool> GtkDialogs::confirm(const MessageDialogRequest& request) {
  if (shell_.main_loop().on_loop_thread()) return run_dialog(request);
  auto answer = std::make_shared<std::promise<bool>>();
  auto future = answer->get_future();
  shell_.post([request, answer] { answer->set_value(run_dialog(request)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return fail("the dialog could not be shown: the application is ending");
  }
}

}  // namespace nuvari
