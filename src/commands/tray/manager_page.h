#pragma once

#include "infrastructure/sqlite/database.h"
#include "platform/url_opener.h"
#include "support/result.h"

namespace nuvari {

inline constexpr const char* kNoManagerUrl = "管理画面の URL がありません";

// Opens the management console: the stored `managerUrl` reduced to its base address, checked and
// opened as `open_external` does.
Result<void> open_manager_page(DesktopDatabase& database, UrlOpener& opener);

}  // namespace nuvari
