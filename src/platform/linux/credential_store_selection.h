#pragma once

#include <filesystem>
#include <memory>

#include "platform/credential_store.h"
#include "support/result.h"

namespace nuvari {

// The agent's credential store: the Secret Service, or the file store under `agent_folder` when
// NUVARI_CREDENTIAL_STORE is "file". There is no silent fallback from one to the other: a key
// created in the file store while the keyring merely was not running would orphan every secret
// encrypted under the keyring's key.
Result<std::unique_ptr<CredentialStore>> open_credential_store(
    const std::filesystem::path& agent_folder);

// The credential store of the user running the process, under the agent's own folder.
Result<std::unique_ptr<CredentialStore>> open_agent_credential_store();

}  // namespace nuvari
