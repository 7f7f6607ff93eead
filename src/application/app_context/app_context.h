#pragma once

#include <string_view>

#include "platform/core/application_context.h"

// The application's fixed context: the panel window, the page's content security policy, the
// command permissions of the page, the deep-link scheme, the updater's settings and the default
// window icon. Built once at start-up, read-only afterwards.
namespace nuvari {

inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kDeepLinkScheme = "nuvari-v2";
inline constexpr std::string_view kDevelopmentUrl = "http://localhost:1420/";

// The page's policy before the embedded script hash joins "script-src". The page's calls travel
// through the webview's script message handler, not over HTTP, so the IPC directive keeps only its
// fixed part.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
    "font-src 'self' data:; connect-src 'self' ipc:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";

AppConfiguration app_configuration();
PackageInfo package_info();
// The framework commands the page may call: 101 keys, each granted to the local page in window
// "main" only.
CommandPermissions command_permissions();
// The default window icon, decoded from the PNG built into the executable; none (with a warning
// on stderr) when it does not decode.
std::optional<Image> default_window_icon();

// The whole context, with the embedded page assets moved in.
ApplicationContext generate_context(EmbeddedAssetSet assets);

}  // namespace nuvari
