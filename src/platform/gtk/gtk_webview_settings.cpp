#include "platform/gtk/gtk_webview_settings.h"

namespace nuvari {
namespace {

// WebKit's memory-pressure levels are fractions of this limit; the page needs a small part of it,
// so the web process releases caches well before it grows.
constexpr guint kMemoryLimitMegabytes = 200;
constexpr double kConservativeThreshold = 0.2;
constexpr double kStrictThreshold = 0.35;

WebKitMemoryPressureSettings* lean_memory_pressure() {
  WebKitMemoryPressureSettings* settings = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(settings, kMemoryLimitMegabytes);
  webkit_memory_pressure_settings_set_conservative_threshold(settings, kConservativeThreshold);
  webkit_memory_pressure_settings_set_strict_threshold(settings, kStrictThreshold);
  return settings;
}

}  // namespace

WebKitWebContext* make_lean_web_context(const std::filesystem::path& data_directory,
                                        const std::filesystem::path& cache_directory) {
  WebKitMemoryPressureSettings* pressure = lean_memory_pressure();
  // Applies to the network process, which starts with the first page load.
  webkit_website_data_manager_set_memory_pressure_settings(pressure);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_directory.c_str(), "base-cache-directory", cache_directory.c_str(), nullptr);
  auto* context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                  "memory-pressure-settings", pressure, nullptr));
  g_object_unref(data);
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return context;
}

void apply_lean_view_settings(WebKitSettings* settings) {
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
}

}  // namespace nuvari
