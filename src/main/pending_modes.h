#pragma once

// Modes whose bodies come with later parts of the agent. Each answers that it is not available
// yet; the part that brings a body replaces its declaration here with its own module's header.

#include <optional>
#include <string>

#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// AI-client configuration self-test: its report object, or a message.
Result<FreeJson> run_isolated_ai_client_smoke();

}  // namespace nuvari
