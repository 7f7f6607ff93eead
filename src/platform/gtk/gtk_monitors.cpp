/*
 * Reads the monitors GDK knows and converts them into Monitor values in physical pixels. The
 * queries for one point build on the full list and take the first monitor that contains it.
 * Nothing is cached, so each call asks GDK afresh, and without a display the answers are empty.
 */
#include "platform/gtk/gtk_monitors.h"

#include <gtk/gtk.h>

namespace nuvari {
namespace {

Monitor describe(GdkMonitor* monitor) {
  const int scale = gdk_monitor_get_scale_factor(monitor);
  GdkRectangle geometry;
  GdkRectangle work;
  gdk_monitor_get_geometry(monitor, &geometry);
  gdk_monitor_get_workarea(monitor, &work);
  Monitor result;
  const char* model = gdk_monitor_get_model(monitor);
  result.name = model != nullptr ? model : "";
  // GDK measures in application pixels: at scale 2, a 1920 by 1080 geometry becomes 3840 by 2160.
  result.position = {geometry.x * scale, geometry.y * scale};
  result.size = {static_cast<std::uint32_t>(geometry.width * scale), static_cast<std::uint32_t>(geometry.height * scale)};
  result.work_area = {{work.x * scale, work.y * scale},
                      {static_cast<std::uint32_t>(work.width * scale), static_cast<std::uint32_t>(work.height * scale)}};
  result.scale_factor = scale;
  return result;
}

bool contains(const Monitor& m, double x, double y) {
  // The right and bottom edges are excluded, so x = 1920 belongs to the neighbour that starts
  // there.
  return x >= m.position.x && y >= m.position.y && x < m.position.x + double(m.size.width) &&
         y < m.position.y + double(m.size.height);
}

}  // namespace

std::vector<Monitor> gtk_monitors() {
  std::vector<Monitor> monitors;
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return monitors;
  for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
    monitors.push_back(describe(gdk_display_get_monitor(display, i)));
  }
  return monitors;
}

std::optional<Monitor> gtk_primary_monitor() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return std::nullopt;
  GdkMonitor* primary = gdk_display_get_primary_monitor(display);
  // GDK may know no primary monitor; the first one stands in.
  if (primary == nullptr && gdk_display_get_n_monitors(display) > 0) primary = gdk_display_get_monitor(display, 0);
  if (primary == nullptr) return std::nullopt;
  return describe(primary);
}

std::optional<Monitor> gtk_monitor_at(double x, double y) {
  for (auto& monitor : gtk_monitors()) {
    if (contains(monitor, x, y)) return monitor;
  }
  return std::nullopt;
}

double gtk_scale_at(double x, double y) {
  auto monitor = gtk_monitor_at(x, y);
  return monitor ? monitor->scale_factor : 1.0;
}

}  // namespace nuvari
