#pragma once

#include <string>

#include "infrastructure/sqlite/database.h"
#include "platform/url_opener.h"
#include "support/result.h"

namespace nuvari {

inline constexpr const char* kNoManagerUrl = "管理画面の URL がありません";

// Hands the page's text, unchanged, to the system's opener once it passed the URL check.
Result<void> validate_external_url(const std::string& text, UrlOpener& opener);

// Opens the management console: the stored `managerUrl` reduced to its base address.
Result<void> open_manager_page(DesktopDatabase& database, UrlOpener& opener);

}  // namespace nuvari
