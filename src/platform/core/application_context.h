#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/command_permissions.h"
#include "platform/core/embedded_assets.h"
#include "platform/shell.h"
#include "support/semantic_version.h"

namespace nuvari {

// The settings of one window the shell creates at start.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url;  // below the page's origin
  std::string title;
  double width = 800;
  double height = 600;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool visible = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool focus = true;
  bool center = false;
};

struct SecurityConfig {
  std::string content_security_policy;
  std::optional<std::string> development_content_security_policy;
  std::vector<std::string> capabilities;  // identifiers
};

struct BuildConfig {
  std::string development_url;
  std::string frontend_dist;
};

struct BundleConfig {
  std::vector<std::string> icons;
  std::vector<std::string> external_programs;
  std::vector<std::string> resources;
};

struct AppConfiguration {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  BundleConfig bundle;
  nlohmann::json plugins = nlohmann::json::object();  // service name → its settings
};

struct PackageInfo {
  std::string product_name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// Everything the shell needs to know about the application, built once at start-up and read-only
// afterwards, so any thread may read it without a lock.
struct ApplicationContext {
  AppConfiguration config;
  PackageInfo package;
  EmbeddedAssetSet assets;
  CommandPermissions permissions;
  std::optional<Image> default_window_icon;

  const WindowConfig* window_config(std::string_view label) const {
    for (const auto& window : config.windows) {
      if (window.label == label) return &window;
    }
    return nullptr;
  }
};

}  // namespace nuvari
