/*
 * Encrypts and decrypts single secrets with libsodium's XChaCha20-Poly1305. Sealing and opening
 * both rebuild the associated data from namespace and account, so the address is authenticated
 * without being stored in the ciphertext. The caller has to keep the nonce beside the ciphertext
 * and supply both again with the same address and key.
 */
#include "infrastructure/secure_store/secret_cipher.h"

#include <sodium.h>

#include "infrastructure/secure_store/master_key.h"
#include "infrastructure/secure_store/messages.h"

namespace nuvari {
namespace {

namespace messages = secure_store_messages;

// 17 ASCII characters without a colon.
constexpr std::string_view kAssociatedDataLabel = "nuvari-desktop-v2";
// Checks the length only; another label of 17 characters would still compile and make stored rows
// unreadable.
static_assert(kAssociatedDataLabel.size() == 17);

const unsigned char* bytes_of(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

}  // namespace

std::string secret_associated_data(std::string_view secret_namespace, std::string_view account) {
  std::string data(kAssociatedDataLabel);
  data += ":v1:";
  data += secret_namespace;
  data += ':';
  data += account;
  return data;
}

Result<SealedSecret> seal_secret(const SecretBytes& master_key, std::string_view secret_namespace,
                                 std::string_view account, std::string_view plaintext) {
  // sodium_init returns 1 when the library is already initialised, so only a negative result is a
  // failure and repeated calls are fine.
  if (master_key.size() != kMasterKeySize || sodium_init() < 0) {
    return fail(std::string(messages::kEncryptionFailed));
  }
  // The buffer has room for the tag that libsodium puts after the encrypted bytes: 10 bytes of
  // plaintext need 26.
  SealedSecret sealed{std::string(kSecretNonceSize, '\0'),
                      std::string(plaintext.size() + crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0')};
  // The nonce must not repeat under one key; 24 random bytes make a repeat negligible without a
  // stored counter.
  randombytes_buf(sealed.nonce.data(), sealed.nonce.size());
  const auto associated = secret_associated_data(secret_namespace, account);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(
          reinterpret_cast<unsigned char*>(sealed.ciphertext.data()), &length, bytes_of(plaintext),
          plaintext.size(), bytes_of(associated), associated.size(), nullptr,
          bytes_of(sealed.nonce), master_key.data()) != 0 ||
      length != sealed.ciphertext.size()) {
    return fail(std::string(messages::kEncryptionFailed));
  }
  return sealed;
}

Result<std::string> open_secret(const SecretBytes& master_key, std::string_view secret_namespace,
                                std::string_view account, std::string_view nonce,
                                std::string_view ciphertext) {
  // libsodium takes the nonce as a bare pointer and reads 24 bytes, so a shorter one would be read
  // past its end.
  if (nonce.size() != kSecretNonceSize) return fail(std::string(messages::kNonceWrongLength));
  // The ciphertext has to hold at least the tag, or the unsigned subtraction below would wrap to a
  // huge size.
  if (master_key.size() != kMasterKeySize ||
      ciphertext.size() < crypto_aead_xchacha20poly1305_ietf_ABYTES || sodium_init() < 0) {
    return fail(std::string(messages::kDecryptionFailed));
  }
  std::string plaintext(ciphertext.size() - crypto_aead_xchacha20poly1305_ietf_ABYTES, '\0');
  const auto associated = secret_associated_data(secret_namespace, account);
  unsigned long long length = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(
          reinterpret_cast<unsigned char*>(plaintext.data()), &length, nullptr,
          bytes_of(ciphertext), ciphertext.size(), bytes_of(associated), associated.size(),
          bytes_of(nonce), master_key.data()) != 0) {
    return fail(std::string(messages::kDecryptionFailed));
  }
  plaintext.resize(length);
  return plaintext;
}

}  // namespace nuvari
