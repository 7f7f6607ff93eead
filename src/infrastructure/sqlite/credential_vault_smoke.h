#pragma once

#include "platform/credential_store.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// The `--credential-vault-smoke` self-test: writes, reads, parses, deletes and reads again one
// random secret through the vault, in a database in memory, under the agent's real master key
// (created when missing, never deleted). Returns the report {backend, delete, read, service,
// write}, or the first failure's message.
Result<FreeJson> run_credential_vault_smoke(CredentialStore& store);

}  // namespace nuvari
