/*
 * Decodes minisign key and signature files and checks them with libsodium. File bytes go through
 * `MinisignDigest` in one or many pieces, and the finished digest, the parsed key and the
 * signature text then meet in `verify_minisign_digest`. That function checks the form first, then
 * the algorithm and key id, then two signatures, and last the comment, so each failure has its own
 * message or shares that of a mismatched signature. A digest object serves one file: any number of
 * updates, then one finish.
 */
#include "application/update_service/minisign.h"

#include <cstring>
#include <vector>

#include <sodium.h>

#include "support/base64.h"

namespace nuvari {
namespace {

constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";
// Algorithm mark, key id and Ed25519 signature: 2 + 8 + 64 = 74 bytes once decoded.
constexpr std::size_t kSignatureBlobSize = 2 + 8 + crypto_sign_BYTES;

// The lines of a text file; a final line end is optional and a CR before a LF is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\n" gives one line but "a\n\n" gives
  // two, so a blank line at the end of a key or signature file changes the count and is refused.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file) {
  std::vector<std::string_view> lines = lines_of(key_file);
  if (lines.size() != 2) return fail(std::string(kMinisignKeyInvalid));
  Result<std::string> blob = decode_base64(lines[1]);
  // The decoded key must be 2 + 8 + 32 = 42 bytes. This check has to come before the copies below,
  // which read the id at offset 2 and the key at offset 10.
  if (!blob || blob->size() != 2 + 8 + crypto_sign_PUBLICKEYBYTES || blob->compare(0, 2, "Ed") != 0) {
    return fail(std::string(kMinisignKeyInvalid));
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), blob->data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), blob->data() + 10, key.key.size());
  return key;
}

MinisignDigest::MinisignDigest() {
  // The header keeps the state as plain bytes, so these checks are what ensures that libsodium's
  // type fits the buffer's size and alignment.
  static_assert(sizeof(crypto_generichash_blake2b_state) <= sizeof(state_));
  static_assert(alignof(crypto_generichash_blake2b_state) <= 64);
  // sodium_init only picks the fastest implementations here; its one failure (no entropy source)
  // matters to the random functions alone, which are not used.
  static const bool initialised = sodium_init() >= 0;
  (void)initialised;
  // No key is used. BLAKE2b mixes the output length into its start state, so the 64 given here has
  // to match the size that `finish` asks for.
  crypto_generichash_blake2b_init(reinterpret_cast<crypto_generichash_blake2b_state*>(state_), nullptr, 0,
                                  crypto_generichash_blake2b_BYTES_MAX);
}

// How the bytes are cut into calls does not affect the digest.
void MinisignDigest::update(std::string_view bytes) {
  crypto_generichash_blake2b_update(reinterpret_cast<crypto_generichash_blake2b_state*>(state_), bytes_of(bytes),
                                    bytes.size());
}

// Finalising uses up the state; a further file needs a new object.
std::array<unsigned char, 64> MinisignDigest::finish() {
  std::array<unsigned char, 64> digest{};
  crypto_generichash_blake2b_final(reinterpret_cast<crypto_generichash_blake2b_state*>(state_), digest.data(),
                                   digest.size());
  return digest;
}

Result<void> verify_minisign_digest(const MinisignPublicKey& key, const std::array<unsigned char, 64>& digest,
                                    std::string_view signature_file, std::string_view expected_trusted_comment) {
  std::vector<std::string_view> lines = lines_of(signature_file);
  if (lines.size() != 4 || !lines[2].starts_with(kTrustedCommentPrefix)) {
    return fail(std::string(kMinisignSignatureMalformed));
  }
  Result<std::string> blob = decode_base64(lines[1]);
  Result<std::string> global = decode_base64(lines[3]);
  if (!blob || blob->size() != kSignatureBlobSize || !global || global->size() != crypto_sign_BYTES) {
    return fail(std::string(kMinisignSignatureMalformed));
  }
  if (blob->compare(0, 2, "ED") != 0) return fail(std::string(kMinisignLegacyAlgorithm));
  // The id is only a label that gives a clearer error for a wrong key. The proof is the signature
  // check that follows.
  if (std::memcmp(blob->data() + 2, key.key_id.data(), key.key_id.size()) != 0) {
    return fail(std::string(kMinisignKeyIdMismatch));
  }
  std::string_view signature = std::string_view(*blob).substr(10);
  if (crypto_sign_verify_detached(bytes_of(signature), digest.data(), digest.size(), key.key.data()) != 0) {
    return fail(std::string(kMinisignSignatureMismatch));
  }
  std::string_view trusted_comment = lines[2].substr(kTrustedCommentPrefix.size());
  // The global signature covers the 64 signature bytes followed by the comment without its prefix,
  // which ties this comment to this signature. Including the prefix would make every check fail.
  std::string signed_comment = std::string(signature) + std::string(trusted_comment);
  if (crypto_sign_verify_detached(bytes_of(*global), bytes_of(signed_comment), signed_comment.size(),
                                  key.key.data()) != 0) {
    return fail(std::string(kMinisignSignatureMismatch));
  }
  // Compared only after the global signature has held, so the text compared is text that the key's
  // owner signed.
  if (trusted_comment != expected_trusted_comment) return fail(std::string(kMinisignCommentMismatch));
  return {};
}

Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view content, std::string_view signature_file,
                             std::string_view expected_trusted_comment) {
  MinisignDigest digest;
  digest.update(content);
  return verify_minisign_digest(key, digest.finish(), signature_file, expected_trusted_comment);
}

// For "0.4.21" this gives "nuvari-desktop-v2 0.4.21 linux-x86_64". The comparison is exact, so the
// signing side must produce the same spelling and spaces.
std::string update_trusted_comment(std::string_view version) {
  return "nuvari-desktop-v2 " + std::string(version) + " linux-x86_64";
}

}  // namespace nuvari
