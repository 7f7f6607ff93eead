#pragma once

#include <type_traits>

#include "platform/credential_store.h"
#include "support/long_wait.h"

namespace nuvari {

// What the credential store's selection and the Secret Service module agree on. The module has a
// copy of the support code of its own, so the caller hands over the application's end that its
// shell trips.
using SecretServiceStoreEntry = CredentialStore* (*)(const char* lock_folder, const EndSignal* end);
inline constexpr char kSecretServiceStoreSymbol[] = "nuvari_open_secret_service_store";

}  // namespace nuvari
