/*
 * Constant texts that the secure store's functions copy into a std::string and return as errors,
 * alone or with a lower layer's description appended.
 */
#pragma once

#include <string_view>

// The vault's fixed messages. Those ending in ": " are followed by the description of the layer
// below (credential store, base64, UTF-8, JSON parser).
namespace nuvari::secure_store_messages {

inline constexpr std::string_view kInvalidReference = "資格情報参照が不正です";
inline constexpr std::string_view kCredentialReadFailed = "資格情報ストアからの読込に失敗しました: ";
// Also reported when the entry's lock cannot be taken before a value is created.
inline constexpr std::string_view kCredentialWriteFailed = "資格情報ストアへの保存に失敗しました: ";
// The stored text does not decode as base64; the decoder's description follows.
inline constexpr std::string_view kMasterKeyMalformed = "master keyの形式が不正です: ";
// The text decodes, but not to kMasterKeySize bytes.
inline constexpr std::string_view kMasterKeyWrongLength = "master keyの長さが不正です";
inline constexpr std::string_view kMasterKeyMissing = "master keyが見つかりません";
inline constexpr std::string_view kEncryptionFailed = "secretの暗号化に失敗しました";
inline constexpr std::string_view kUnsupportedFormat = "未対応のsecret暗号化形式です";
inline constexpr std::string_view kNonceWrongLength = "secretのnonceの長さが不正です";
// One text for a wrong key size, a ciphertext shorter than its tag, a failed library start and a
// tag that does not verify, so the caller cannot tell them apart.
inline constexpr std::string_view kDecryptionFailed = "secretの復号に失敗しました";
inline constexpr std::string_view kNotUtf8 = "secretの文字列変換に失敗しました: ";
inline constexpr std::string_view kCredentialsPending = "資格情報が未確定の状態です";
inline constexpr std::string_view kCredentialsMissing = "暗号化SQLiteに保存済み資格情報がありません";
inline constexpr std::string_view kCredentialsMalformed = "保存済み資格情報が不正です: ";
inline constexpr std::string_view kCredentialsNotObject = "保存済み資格情報がオブジェクトではありません";
inline constexpr std::string_view kSmokeValueMissing = "暗号化SQLiteに検証値がありません";
inline constexpr std::string_view kSmokeValueDiffers = "暗号化SQLiteの検証値が一致しません";
inline constexpr std::string_view kSmokeValueNotDeleted = "暗号化SQLiteの検証値を削除できません";

}  // namespace nuvari::secure_store_messages
