#pragma once

#include <memory>

#include "application/update_service/update_service.h"
#include "platform/core/shell_base.h"

// The framework commands of the updater as the page calls them: `plugin:updater|check`,
// `plugin:updater|download` (progress on the page's channel), `plugin:updater|install` and
// `plugin:resources|close`. The work runs on the blocking pool; an installation makes the next
// restart start the new version.
namespace nuvari {

void register_updater_plugin(ShellBase& shell, std::shared_ptr<UpdateService> service);

}  // namespace nuvari
