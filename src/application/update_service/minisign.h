#pragma once

#include <array>
#include <string>
#include <string_view>

#include "support/result.h"

// Verification of minisign signatures of update packages. Only the prehashed algorithm ("ED": the
// Ed25519 signature is over the BLAKE2b-512 digest of the file) is accepted; the legacy one signs
// the whole file and is refused.
namespace nuvari {

inline constexpr std::string_view kMinisignKeyInvalid = "更新の公開鍵が不正です";
inline constexpr std::string_view kMinisignSignatureMalformed = "更新の署名の形が不正です";
inline constexpr std::string_view kMinisignLegacyAlgorithm = "更新の署名方式に対応していません";
inline constexpr std::string_view kMinisignKeyIdMismatch = "更新の署名の鍵が一致しません";
inline constexpr std::string_view kMinisignSignatureMismatch = "更新の署名が一致しません";
inline constexpr std::string_view kMinisignCommentMismatch = "更新の署名の信頼済みコメントが一致しません";

struct MinisignPublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The key of a minisign public key file: its second line, the base64 of "Ed", the key id and the
// Ed25519 key (the first line is an untrusted comment and is not read).
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view key_file);

// The BLAKE2b-512 digest that a prehashed signature signs, fed in pieces for files of any size.
class MinisignDigest {
 public:
  MinisignDigest();
  void update(std::string_view bytes);
  std::array<unsigned char, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks a signature file (four lines: untrusted comment, signature, "trusted comment: ...", global
// signature; CRLF line ends are accepted) against the digest of the signed file and the exact trusted
// comment expected, so an older signed package cannot be passed off as this one.
Result<void> verify_minisign_digest(const MinisignPublicKey& key, const std::array<unsigned char, 64>& digest,
                                    std::string_view signature_file, std::string_view expected_trusted_comment);

// The same for the file's bytes in memory.
Result<void> verify_minisign(const MinisignPublicKey& key, std::string_view content, std::string_view signature_file,
                             std::string_view expected_trusted_comment);

// The trusted comment that every package of `version` is signed with.
std::string update_trusted_comment(std::string_view version);

}  // namespace nuvari
