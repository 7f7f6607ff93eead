// The Secret Service store's module: its one exported function makes a store whose lock files sit
// in `lock_folder` and whose calls give up once `end` trips. The caller owns the store and keeps
// `end` alive as long.

#include "platform/linux/secret_service_credential_store.h"
#include "platform/linux/secret_service_module.h"

extern "C" [[gnu::visibility("default")]] nuvari::CredentialStore* nuvari_open_secret_service_store(
    const char* lock_folder, const nuvari::EndSignal* end) {
  static_assert(std::is_same_v<decltype(&nuvari_open_secret_service_store), nuvari::SecretServiceStoreEntry>);
  return new nuvari::SecretServiceCredentialStore(lock_folder, *end);
}
