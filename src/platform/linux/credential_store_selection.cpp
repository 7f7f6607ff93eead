#include "platform/linux/credential_store_selection.h"

#include <cstdlib>
#include <string_view>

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

}  // namespace nuvari
