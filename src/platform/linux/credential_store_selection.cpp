#include "platform/linux/credential_store_selection.h"

#include <cstdlib>
#include <string_view>

#include "platform/folders.h"
#include "platform/linux/file_credential_store.h"
#include "platform/linux/secret_service_credential_store.h"

namespace nuvari {

Result<std::unique_ptr<CredentialStore>> open_credential_store(
    const std::filesystem::path& agent_folder) {
  const char* selected = std::getenv("NUVARI_CREDENTIAL_STORE");
  const std::string_view choice = selected == nullptr ? "" : selected;
  if (choice.empty()) return std::make_unique<SecretServiceCredentialStore>(agent_folder);
  if (choice == "file") return std::make_unique<FileCredentialStore>(agent_folder);
  return fail("NUVARI_CREDENTIAL_STORE must be \"file\" or unset");
}

Result<std::unique_ptr<CredentialStore>> open_agent_credential_store() {
  const auto folder = agent_folder(system_folders());
  if (!folder) return fail("the agent's folder is unknown: neither XDG_DATA_HOME nor HOME is set");
  return open_credential_store(*folder);
}

}  // namespace nuvari
