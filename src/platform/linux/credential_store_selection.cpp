/*
 * Chooses the credential store from NUVARI_CREDENTIAL_STORE and opens it under the agent's folder.
 * The Secret Service store comes from a module loaded at run time, the file store is built in
 * directly, and a failure is handed to the caller.
 */
#include "platform/linux/credential_store_selection.h"

#include <cstdlib>
#include <string_view>

#include "platform/folders.h"
#include "platform/linux/file_credential_store.h"
#include "platform/linux/module_loader.h"
#include "platform/linux/secret_service_module.h"

namespace nuvari {
namespace {

Result<std::unique_ptr<CredentialStore>> open_secret_service_store(const std::filesystem::path& agent_folder) {
  auto entry = load_module_symbol(NUVARI_SECRET_SERVICE_MODULE, kSecretServiceStoreSymbol);
  if (!entry) return fail("the Secret Service store cannot be loaded: " + entry.error());
  // The symbol arrives without its type, so the cast must match the function the module exports
  // under that name.
  return std::unique_ptr<CredentialStore>(
      reinterpret_cast<SecretServiceStoreEntry>(*entry)(agent_folder.c_str(), &application_end()));
}

}  // namespace

Result<std::unique_ptr<CredentialStore>> open_credential_store(
    const std::filesystem::path& agent_folder) {
  const char* selected = std::getenv("NUVARI_CREDENTIAL_STORE");
  // A string_view must not be made from a null pointer; unset and empty thus read the same.
  const std::string_view choice = selected == nullptr ? "" : selected;
  if (choice.empty()) return open_secret_service_store(agent_folder);
  if (choice == "file") return std::make_unique<FileCredentialStore>(agent_folder);
  return fail("NUVARI_CREDENTIAL_STORE must be \"file\" or unset");
}

Result<std::unique_ptr<CredentialStore>> open_agent_credential_store() {
  const auto folder = agent_folder(system_folders());
  if (!folder) return fail("the agent's folder is unknown: neither XDG_DATA_HOME nor HOME is set");
  return open_credential_store(*folder);
}

}  // namespace nuvari
