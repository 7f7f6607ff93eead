#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "support/result.h"
#include "support/secret_bytes.h"

namespace nuvari {

// How the vault encrypts a row: XChaCha20-Poly1305 under the master key, a fresh 24-byte nonce per
// write, and the row's address bound in as associated data.
inline constexpr std::string_view kSecretAlgorithm = "xchacha20-poly1305";
inline constexpr std::int64_t kSecretKeyVersion = 1;
inline constexpr std::size_t kSecretNonceSize = 24;

// "{label}:v1:{namespace}:{account}": a row copied to another address no longer decrypts. The
// label is fixed for good; changing it would make every stored secret unreadable.
std::string secret_associated_data(std::string_view secret_namespace, std::string_view account);

struct SealedSecret {
  std::string nonce;       // kSecretNonceSize bytes
  std::string ciphertext;  // the encrypted bytes followed by the 16-byte tag
};

// Encrypts `plaintext` for the address; fails with "secretの暗号化に失敗しました".
Result<SealedSecret> seal_secret(const SecretBytes& master_key, std::string_view secret_namespace,
                                 std::string_view account, std::string_view plaintext);

// The plaintext bytes of a row of the address. A nonce of another length, or a tag that does not
// verify (another key, a changed row, a row of another address), fails with the vault's message.
Result<std::string> open_secret(const SecretBytes& master_key, std::string_view secret_namespace,
                                std::string_view account, std::string_view nonce,
                                std::string_view ciphertext);

}  // namespace nuvari
