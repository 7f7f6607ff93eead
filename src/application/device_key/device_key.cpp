/*
 * Keeps a P-256 key pair in the credential store and signs with it, using ECDSA over SHA-256. The
 * key is stored as one document of fixed layout, and a generated document passes the same byte
 * check as one that is read back. Loading reads, decodes and checks the stored document; when
 * there is none, a new one is generated, written and then parsed by the same path. The resulting
 * DeviceKeyPair owns the OpenSSL key and keeps the two coordinates of its public point beside it.
 */
#include "application/device_key/device_key.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include "application/device_key/messages.h"
#include "infrastructure/secure_store/credential_entries.h"
#include "support/base64.h"

namespace nuvari {
namespace {

namespace messages = device_key_messages;

// The stored form byte for byte, apart from the private scalar and the public point:
// PrivateKeyInfo { version 0, id-ecPublicKey with prime256v1, OCTET STRING { ECPrivateKey {
// version 1, the 32-byte scalar, [1] the uncompressed point } } }.
constexpr std::array<std::uint8_t, 36> kDocumentHead = {
    0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2A, 0x86,
    0x48, 0xCE, 0x3D, 0x02, 0x01, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D,
    0x03, 0x01, 0x07, 0x04, 0x6D, 0x30, 0x6B, 0x02, 0x01, 0x01, 0x04, 0x20};
// The parts lie end to end, so a change to one size moves all that follows: 36 + 32 = 68 for the
// public key's head, 68 + 5 = 73 for the point, and 73 + 65 = 138 for the end of the document.
constexpr std::size_t kScalarOffset = 36;
constexpr std::size_t kScalarSize = 32;
constexpr std::size_t kPublicKeyHeadOffset = 68;
constexpr std::array<std::uint8_t, 5> kPublicKeyHead = {0xA1, 0x44, 0x03, 0x42, 0x00};
constexpr std::size_t kPointOffset = 73;
constexpr std::size_t kPointSize = 65;

// The size is compared first, which keeps the reads at fixed offsets inside the document. Only the
// framing is checked here; whether the scalar and the point belong together is left to from_pkcs8.
bool has_stored_form(std::span<const std::uint8_t> document) {
  return document.size() == kDeviceKeyDocumentSize &&
         std::equal(kDocumentHead.begin(), kDocumentHead.end(), document.begin()) &&
         std::equal(kPublicKeyHead.begin(), kPublicKeyHead.end(),
                    document.begin() + kPublicKeyHeadOffset) &&
         document[kPointOffset] == 0x04;
}

// One deleter with an overload for each OpenSSL type, so that OpenSslPtr picks the matching free
// function at compile time.
struct OpenSslFree {
  // The BIGNUM held this way is the private scalar, so it is overwritten before its memory is
  // released.
  void operator()(BIGNUM* number) const { BN_clear_free(number); }
  void operator()(OSSL_PARAM_BLD* builder) const { OSSL_PARAM_BLD_free(builder); }
  void operator()(OSSL_PARAM* params) const { OSSL_PARAM_free(params); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
  void operator()(ECDSA_SIG* signature) const { ECDSA_SIG_free(signature); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslFree>;

// The description of OpenSSL's latest error on this thread, which is cleared.
std::string openssl_error(const char* what) {
  // Takes the oldest queued error and drops the rest, so that a later failure on this thread does
  // not report them as its own.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return what;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return std::string(what) + ": " + text;
}

// The P-256 key pair of a private scalar and an uncompressed public point, unchecked.
EVP_PKEY* key_from_parts(std::span<const std::uint8_t> scalar, std::span<const std::uint8_t> point) {
  // The number comes from OpenSSL's secure heap where the process has set one up, and from
  // ordinary memory otherwise.
  OpenSslPtr<BIGNUM> private_scalar(
      BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), BN_secure_new()));
  OpenSslPtr<OSSL_PARAM_BLD> builder(OSSL_PARAM_BLD_new());
  if (!private_scalar || !builder ||
      OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1",
                                      0) != 1 ||
      OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, private_scalar.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1) {
    return nullptr;
  }
  // The builder holds only pointers to the pushed values and copies them here, so `private_scalar`
  // and the bytes behind `point` must live until this call.
  OpenSslPtr<OSSL_PARAM> params(OSSL_PARAM_BLD_to_param(builder.get()));
  OpenSslPtr<EVP_PKEY_CTX> context(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !context || EVP_PKEY_fromdata_init(context.get()) != 1 ||
      EVP_PKEY_fromdata(context.get(), &key, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return nullptr;
  }
  // The caller owns the key from here on and has to free it.
  return key;
}

// A new key as a document of the stored form, or none when OpenSSL cannot make one.
std::optional<SecretBytes> generate_document() {
  OpenSslPtr<EVP_PKEY> key(EVP_EC_gen("P-256"));
  OpenSslPtr<PKCS8_PRIV_KEY_INFO> info(key ? EVP_PKEY2PKCS8(key.get()) : nullptr);
  // Without an output pointer the call only answers the encoded length; the buffer is then
  // allocated to fit and filled by a second call.
  const int length = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr) : 0;
  if (length <= 0) {
    ERR_clear_error();
    return std::nullopt;
  }
  SecretBytes document(static_cast<std::size_t>(length));
  // The encoder moves the pointer it is given past the bytes it wrote, so it gets a copy.
  unsigned char* out = document.data();
  i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
  // A document in another layout must not reach the store: from_pkcs8 would refuse it at every
  // later load.
  if (!has_stored_form({document.data(), document.size()})) return std::nullopt;
  return document;
}

}  // namespace

// Takes ownership of `key`. `point` must have 65 bytes: byte 0 marks the uncompressed form, bytes
// 1 to 32 are x and bytes 33 to 64 are y.
DeviceKeyPair::DeviceKeyPair(evp_pkey_st* key, std::span<const std::uint8_t> point) : key_(key) {
  std::copy_n(point.begin() + 1, 32, x_.begin());
  std::copy_n(point.begin() + 33, 32, y_.begin());
}

// The source is left with a null key, so that only one object frees it. It keeps its coordinates
// but can no longer sign.
DeviceKeyPair::DeviceKeyPair(DeviceKeyPair&& other) noexcept
    : key_(std::exchange(other.key_, nullptr)), x_(other.x_), y_(other.y_) {}

DeviceKeyPair& DeviceKeyPair::operator=(DeviceKeyPair&& other) noexcept {
  // Without this test a self-assignment would free the key and then keep the pointer to it.
  if (this != &other) {
    EVP_PKEY_free(key_);
    key_ = std::exchange(other.key_, nullptr);
    x_ = other.x_;
    y_ = other.y_;
  }
  return *this;
}

DeviceKeyPair::~DeviceKeyPair() { EVP_PKEY_free(key_); }

Result<DeviceKeyPair> DeviceKeyPair::from_pkcs8(std::span<const std::uint8_t> document) {
  // Every rejection ends here: the error queue is emptied, so that nothing of it turns up in a
  // later signing error, and the caller gets the same message whichever check failed.
  const auto unreadable = [] {
    ERR_clear_error();
    return fail(std::string(messages::kKeyUnreadable));
  };
  if (!has_stored_form(document)) return unreadable();
  // The layout is fixed to the byte, so the scalar and the point are read at their offsets;
  // OpenSSL's generic decoder would cost several times the signature itself.
  OpenSslPtr<EVP_PKEY> key(key_from_parts(document.subspan(kScalarOffset, kScalarSize),
                                          document.subspan(kPointOffset, kPointSize)));
  if (!key) return unreadable();
  // The scalar must lie in range and the stored point must be the scalar's: a document whose
  // halves disagree would sign proofs that no server can verify against its jwk.
  OpenSslPtr<EVP_PKEY_CTX> check(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!check || EVP_PKEY_private_check(check.get()) != 1 ||
      EVP_PKEY_pairwise_check(check.get()) != 1) {
    return unreadable();
  }
  // The key is released to the pair only after both checks; on the earlier returns OpenSslPtr
  // frees it.
  return DeviceKeyPair(key.release(), document.subspan(kPointOffset, kPointSize));
}

Result<std::array<std::uint8_t, 64>> DeviceKeyPair::sign(std::string_view input) const {
  OpenSslPtr<EVP_MD_CTX> context(EVP_MD_CTX_new());
  std::size_t der_length = 0;
  // This first EVP_DigestSign has no output buffer and only answers the largest size a signature
  // can take.
  if (!context ||
      EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &der_length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return fail(openssl_error("ECDSA signing"));
  }
  std::vector<unsigned char> der(der_length);
  // Signs and sets `der_length` to the size really written, which can be below the buffer's
  // because DER integers vary in length. The decoding below must therefore use `der_length`, not
  // `der.size()`.
  if (EVP_DigestSign(context.get(), der.data(), &der_length,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return fail(openssl_error("ECDSA signing"));
  }
  const unsigned char* cursor = der.data();
  OpenSslPtr<ECDSA_SIG> signature(d2i_ECDSA_SIG(nullptr, &cursor, static_cast<long>(der_length)));
  if (!signature) return fail(openssl_error("ECDSA signature decoding"));
  std::array<std::uint8_t, 64> fixed{};
  // Both numbers are padded with leading zeros to 32 bytes, so s starts at offset 32 whatever the
  // length of r: an r of 31 bytes gives one zero byte and then its 31. The BIGNUMs still belong to
  // `signature`.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(signature.get()), fixed.data(), 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(signature.get()), fixed.data() + 32, 32) != 32) {
    return fail(openssl_error("ECDSA signature encoding"));
  }
  return fixed;
}

Result<std::optional<SecretBytes>> read_device_key(CredentialStore& store) {
  auto entry = agent_credential_entry(store, kDeviceKeyAccount);
  if (!entry) return fail(entry.error());
  auto text = read_credential_text(store, *entry);
  if (!text) return fail(text.error());
  // A missing entry is an empty answer, not a failure; load_or_create_device_key relies on this to
  // tell a first run from a store that cannot be read.
  if (!*text) return std::optional<SecretBytes>{};
  auto bytes = decode_base64(**text);
  // The text is the private key in base64. It is wiped ahead of the error check, so that a
  // malformed entry is wiped too.
  wipe(**text);
  if (!bytes) return fail(std::string(messages::kKeyMalformed) + bytes.error());
  return std::optional<SecretBytes>{SecretBytes::take(*bytes)};
}

// Does not check the layout of `document`; generate_document has done so for the keys created
// here.
Result<void> write_device_key(CredentialStore& store, const SecretBytes& document) {
  auto entry = agent_credential_entry(store, kDeviceKeyAccount);
  if (!entry) return fail(entry.error());
  return write_credential_bytes(store, *entry, document);
}

Result<DeviceKeyPair> load_or_create_device_key(CredentialStore& store) {
  auto entry = agent_credential_entry(store, kDeviceKeyAccount);
  if (!entry) return fail(entry.error());
  const auto parse = [](const SecretBytes& document) {
    return DeviceKeyPair::from_pkcs8({document.data(), document.size()});
  };
  return read_or_create_credential<DeviceKeyPair>(
      store, *entry,
      [&]() -> Result<std::optional<DeviceKeyPair>> {
        auto document = read_device_key(store);
        if (!document) return fail(document.error());
        if (!*document) return std::optional<DeviceKeyPair>{};
        auto key = parse(**document);
        // An unreadable document is passed on as a failure rather than as an empty answer, which
        // would make it look like a missing key.
        if (!key) return fail(key.error());
        return std::optional<DeviceKeyPair>{std::move(*key)};
      },
      [&]() -> Result<DeviceKeyPair> {
        auto document = generate_document();
        if (!document) return fail(std::string(messages::kKeyNotCreated));
        // Stored before it is parsed and handed out: a key that could not be written would be lost
        // with the process, so the failure is returned instead.
        if (auto written = write_device_key(store, *document); !written) {
          return fail(written.error());
        }
        // Parsing the new document runs the same checks that a later load will run.
        return parse(*document);
      });
}

}  // namespace nuvari
