/*
 * Lets a web view's requested size alone decide how much room it asks for. The subclass is written
 * as a plain GObject type: class init replaces the two GtkWidget size callbacks, and
 * new_sized_web_view creates an instance of it.
 */
#include "platform/gtk/gtk_sized_view.h"

#include <algorithm>

extern "C" {

struct NuvariSizedView {
  WebKitWebView parent;
};

struct NuvariSizedViewClass {
  WebKitWebViewClass parent_class;
};

G_DEFINE_TYPE(NuvariSizedView, nuvari_sized_view, WEBKIT_TYPE_WEB_VIEW)

static void nuvari_sized_view_init(NuvariSizedView*) {}

static void nuvari_sized_view_preferred_width(GtkWidget* widget, gint* minimum, gint* natural) {
  // An axis with no size request reads as -1, which the clamp below turns into 0; a request of 380
  // gives 380 as both minimum and natural width.
  gint width = 0;
  gtk_widget_get_size_request(widget, &width, nullptr);
  *minimum = *natural = std::max(width, 0);
}

static void nuvari_sized_view_preferred_height(GtkWidget* widget, gint* minimum, gint* natural) {
  gint height = 0;
  gtk_widget_get_size_request(widget, nullptr, &height);
  *minimum = *natural = std::max(height, 0);
}

static void nuvari_sized_view_class_init(NuvariSizedViewClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->get_preferred_width = nuvari_sized_view_preferred_width;
  widget->get_preferred_height = nuvari_sized_view_preferred_height;
}

}  // extern "C"

namespace nuvari {

WebKitWebView* new_sized_web_view(WebKitWebContext* context, WebKitUserContentManager* content) {
  // Both properties are construct-only in WebKit, so they have to be passed here and cannot be set
  // afterwards.
  return WEBKIT_WEB_VIEW(
      g_object_new(nuvari_sized_view_get_type(), "web-context", context, "user-content-manager", content, nullptr));
}

}  // namespace nuvari
