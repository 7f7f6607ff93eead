// The Secret Service store's module: its one exported function makes a store whose lock files sit
// in `lock_folder`. The caller owns the store.

#include "platform/linux/secret_service_credential_store.h"
#include "platform/linux/secret_service_module.h"

extern "C" [[gnu::visibility("default")]] nuvari::CredentialStore* nuvari_open_secret_service_store(
    const char* lock_folder) {
  static_assert(std::is_same_v<decltype(&nuvari_open_secret_service_store), nuvari::SecretServiceStoreEntry>);
  return new nuvari::SecretServiceCredentialStore(lock_folder);
}
