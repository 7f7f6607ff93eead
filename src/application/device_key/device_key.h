#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/credential_store.h"
#include "support/result.h"
#include "support/secret_bytes.h"

struct evp_pkey_st;

namespace nuvari {

// The stored form of the device key: an unencrypted PKCS#8 document of exactly this length, an
// ECPrivateKey (RFC 5915) on P-256 with the public point and without curve parameters of its own.
inline constexpr std::size_t kDeviceKeyDocumentSize = 138;

// The device's ECDSA P-256 signing key (ES256). Once made it is only read, so several proofs may
// be signed with one key pair at once.
class DeviceKeyPair {
 public:
  // The key in `document`, which must be a P-256 PKCS#8 document of the stored form whose public
  // point belongs to its private scalar; else "端末の鍵を読めませんでした".
  static Result<DeviceKeyPair> from_pkcs8(std::span<const std::uint8_t> document);

  DeviceKeyPair(DeviceKeyPair&& other) noexcept;
  DeviceKeyPair& operator=(DeviceKeyPair&& other) noexcept;
  DeviceKeyPair(const DeviceKeyPair&) = delete;
  DeviceKeyPair& operator=(const DeviceKeyPair&) = delete;
  ~DeviceKeyPair();

  // The public point's coordinates, 32 big-endian bytes each.
  const std::array<std::uint8_t, 32>& public_x() const { return x_; }
  const std::array<std::uint8_t, 32>& public_y() const { return y_; }

  // ES256 over `input`: r and s as 32-byte big-endian numbers, 64 bytes (the JWS form, not DER).
  // A failure is OpenSSL's description.
  Result<std::array<std::uint8_t, 64>> sign(std::string_view input) const;

 private:
  DeviceKeyPair(evp_pkey_st* key, std::span<const std::uint8_t> point);

  evp_pkey_st* key_;
  std::array<std::uint8_t, 32> x_{};
  std::array<std::uint8_t, 32> y_{};
};

// The stored document (entry `device-key-v1`), or none when there is no entry. Its length is not
// checked here.
Result<std::optional<SecretBytes>> read_device_key(CredentialStore& store);

// Stores the document as canonical padded base64 (184 characters for the stored form).
Result<void> write_device_key(CredentialStore& store, const SecretBytes& document);

// The device key: the stored one, or on first use a new one that is stored before it is returned.
// A damaged entry is an error and is never replaced. The key is not cached.
Result<DeviceKeyPair> load_or_create_device_key(CredentialStore& store);

}  // namespace nuvari
