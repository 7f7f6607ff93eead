/*
 * Assembles the context the application starts with. generate_context is the entry point: it
 * collects the configuration, the package data, the command grants and the decoded icon, and takes
 * over the page assets handed to it. The builders share no mutable state, so their order does not
 * matter. A bad version constant ends the process, while an icon that does not decode only leaves
 * its field empty.
 */
#include "application/app_context/app_context.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include "application/app_context/default_icon_png.h"
#include "support/app_identity.h"

namespace nuvari {
namespace {

// The version constant always parses; a changed constant that does not is a programming error.
SemanticVersion parse_version(std::string_view text) {
  auto version = parse_semantic_version(text);
  if (!version) {
    // The view carries its own length, so the precision bounds the print instead of relying on a
    // terminating NUL.
    std::fprintf(stderr, "the application version %.*s is not a semantic version\n", int(text.size()), text.data());
    std::abort();
  }
  return *version;
}

// The panel is created at start-up but stays hidden, so other code has to show it. Its label must
// stay the one command_permissions grants to, or the page loses its commands.
WindowConfig panel_window() {
  WindowConfig window;
  window.label = std::string(kMainWindowLabel);
  window.create = true;
  window.url = "index.html";
  window.title = std::string(kProductName);
  window.width = 360;
  window.height = 480;
  window.resizable = false;
  window.maximizable = false;
  window.minimizable = false;
  window.closable = true;
  window.visible = false;
  window.decorations = false;
  window.transparent = false;
  window.always_on_top = true;
  window.skip_taskbar = true;
  window.shadow = true;
  window.focus = true;
  window.center = false;
  return window;
}

}  // namespace

AppConfiguration app_configuration() {
  AppConfiguration config;
  config.product_name = std::string(kProductName);
  // Copied as plain text; the same constant is parsed only in package_info, so a malformed version
  // aborts there and not here.
  config.version = std::string(kAppVersion);
  config.identifier = std::string(kAppIdentifier);
  config.windows = {panel_window()};
  config.security.content_security_policy = std::string(kContentSecurityPolicy);
  config.security.capabilities = {"default"};
  config.build.development_url = std::string(kDevelopmentUrl);
  config.build.frontend_dist = "../dist";
  config.bundle.icons = {"icons/icon.png", "icons/icon.icns", "icons/icon.ico"};
  config.bundle.external_programs = {"binaries/nuvari-node"};
  config.plugins = {
      {"deep-link", {{"desktop", {{"schemes", {std::string(kDeepLinkScheme)}}}}}},
      {"updater", {{"endpoints", {std::string(kUpdateEndpoint)}}, {"pubkey", std::string(kUpdaterPublicKey)}}},
  };
  return config;
}

PackageInfo package_info() {
  PackageInfo package;
  package.product_name = std::string(kProductName);
  package.version = parse_version(kAppVersion);
  package.description = "Nuvari desktop agent: connects this computer's AI tools to the organisation";
  package.package_name = std::string(kPackageName);
  return package;
}

std::optional<Image> default_window_icon() {
  // The stream borrows the PNG array without copying it; the null destroy function fits, since the
  // array is never freed.
  std::unique_ptr<GInputStream, decltype(&g_object_unref)> stream(
      g_memory_input_stream_new_from_data(kDefaultIconPng, sizeof kDefaultIconPng, nullptr), g_object_unref);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream.get(), nullptr, &error);
  if (pixbuf == nullptr) {
    std::fprintf(stderr, "failed to load the default window icon from the application icon resource: %s\n",
                 error != nullptr ? error->message : "unknown error");
    // Frees the error after its message is printed, and accepts a null one.
    g_clear_error(&error);
    return std::nullopt;
  }
  Image image;
  image.width = static_cast<std::uint32_t>(gdk_pixbuf_get_width(pixbuf));
  image.height = static_cast<std::uint32_t>(gdk_pixbuf_get_height(pixbuf));
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const bool alpha = gdk_pixbuf_get_has_alpha(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  image.rgba.reserve(std::size_t(image.width) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    // Rows may be padded, so each starts at a multiple of the stride: five RGB pixels fill 15
    // bytes, yet with a stride of 16 row 1 starts at byte 16.
    const guchar* row = pixels + std::size_t(y) * stride;
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const guchar* p = row + std::size_t(x) * channels;
      // Output is always four bytes a pixel without padding; an image without alpha becomes
      // opaque.
      image.rgba.insert(image.rgba.end(), {p[0], p[1], p[2], alpha ? p[3] : guchar(255)});
    }
  }
  // The pixel pointer belongs to the pixbuf, so this release has to follow the copy loop.
  g_object_unref(pixbuf);
  return image;
}

ApplicationContext generate_context(EmbeddedAssetSet assets) {
  ApplicationContext context;
  context.config = app_configuration();
  context.package = package_info();
  context.assets = std::move(assets);
  context.permissions = command_permissions();
  context.default_window_icon = default_window_icon();
  return context;
}

}  // namespace nuvari
