#pragma once

#include "platform/core/embedded_assets.h"

namespace nuvari {

// The tray panel page, embedded at build time.
EmbeddedAssetSet embedded_page_assets();

}  // namespace nuvari
