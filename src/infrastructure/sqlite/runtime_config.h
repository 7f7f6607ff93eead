#pragma once

#include <optional>
#include <string>

#include "infrastructure/logging/log.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/mcp_secrets.h"
#include "platform/credential_store.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// The MCP runtime's configuration from the database, a free JSON object with the keys `configs`,
// `tools`, `toolEmbeddings`, `dynamicSearch` and `policies`: every connection that the runtime
// serves (`kServedConnectionCondition`; only those of `server_slug` when given), with its
// credentials resolved from the vault, its allowed tools, their usable cached embeddings and its
// server's PII policies. A connection whose tool rows are all disallowed is left out entirely, as
// the runtime would read an entry without `allowedTools` as "serve every tool the upstream lists".
// The first connection that cannot be served fails the whole build. When two connections would
// share one runtime name, the first in the configuration's order is kept and the later one is left
// out with a warning in app.log. Writes nothing to the database; reads the vault's master key only
// when a connection qualifies, with the database lock released. A secret's `unsaved` credentials
// (renewed, their store failed) are used instead of its stored ones while they still replace them.
Result<FreeJson> build_runtime_config(DesktopDatabase& database, CredentialStore& store,
                                      const std::optional<std::string>& server_slug,
                                      const LogState& log,
                                      const UnsavedCredentialsById& unsaved = {});

}  // namespace nuvari
