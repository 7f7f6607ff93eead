#pragma once

#include <string_view>

// Fixed messages of the device key and its proofs; those ending in ": " are followed by the
// description of the layer below.
namespace nuvari::device_key_messages {

inline constexpr std::string_view kKeyMalformed = "端末の鍵の形式が不正です: ";
inline constexpr std::string_view kKeyUnreadable = "端末の鍵を読めませんでした";
inline constexpr std::string_view kKeyNotCreated = "端末の鍵を作れませんでした";
inline constexpr std::string_view kInvalidUrl = "URL が不正です";
inline constexpr std::string_view kSigningFailed = "端末の証明に署名できませんでした";

}  // namespace nuvari::device_key_messages
