#pragma once

#include <type_traits>

#include "platform/credential_store.h"

namespace nuvari {

// What the credential store's selection and the Secret Service module agree on.
using SecretServiceStoreEntry = CredentialStore* (*)(const char* lock_folder);
inline constexpr char kSecretServiceStoreSymbol[] = "nuvari_open_secret_service_store";

}  // namespace nuvari
