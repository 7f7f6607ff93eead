/*
 * Judges what comes back from the management server and decides when to ask it again. Failed
 * replies become a DeviceSyncError; successful ones pass through the deserializers and then
 * through checks on values that end up in paths and headers, with a failure reduced to one fixed
 * text. The remaining functions are pure decisions on token expiry and the stored sign-out
 * counter, with the current time passed in by the caller.
 */
#include "application/device_sync/device_requests.h"

#include <algorithm>
#include <charconv>

#include "support/server_error.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

constexpr std::size_t kLongestDeviceId = 128;
constexpr auto kRenewalMargin = std::chrono::hours(72);
constexpr auto kFurtherSourceRetry = std::chrono::minutes(10);

struct KnownCode {
  std::uint16_t status;
  std::string_view code;
  DeviceSyncError::Kind kind;
};

constexpr KnownCode kKnownCodes[] = {
    {401, "SESSION_REVOKED", DeviceSyncError::Kind::kSessionRevoked},
    {401, "DEVICE_KEY_MISMATCH", DeviceSyncError::Kind::kReregister},
    {403, "DEVICE_REVOKED", DeviceSyncError::Kind::kRevoked},
    {404, "DEVICE_NOT_FOUND", DeviceSyncError::Kind::kReregister},
    {409, "DEVICE_REPLACED", DeviceSyncError::Kind::kReplaced},
};

bool is_device_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '~' || c == '-';
}

// Works on decoded scalars, not bytes: 0x80 to 0x9F are control characters as scalars but ordinary
// continuation bytes in UTF-8.
bool is_control(char32_t scalar) { return scalar < 0x20 || (scalar >= 0x7F && scalar <= 0x9F); }

bool expiring(const TokenExpiries& expiries, TokenSource source, std::chrono::system_clock::time_point limit) {
  // A source without an entry counts as expiring, and so does an expiry exactly at the limit.
  auto found = expiries.find(source);
  return found == expiries.end() || found->second <= limit;
}

}  // namespace

DeviceSyncError map_manager_error(std::uint16_t status, const FreeJson& body) {
  const FreeJson* code = nullptr;
  const FreeJson* message = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("code"); it != body.end() && it->is_string()) code = &*it;
    if (auto it = body.find("message"); it != body.end()) message = &*it;
  }
  if (code != nullptr) {
    const auto& text = code->get_ref<const std::string&>();
    for (const auto& known : kKnownCodes) {
      // Both must match: DEVICE_REVOKED with 404 falls through to the server's message, and it is
      // not taken for an outdated manager, since a code was sent.
      if (known.status == status && known.code == text) return DeviceSyncError::of(known.kind);
    }
  } else if (status == 404) {
    // A `code` that is not a string counts as absent too.
    return DeviceSyncError::of(DeviceSyncError::Kind::kManagerOutdated);
  }
  if (auto shown = sanitize_server_error(message)) return DeviceSyncError::text(std::move(*shown));
  return DeviceSyncError::text("管理画面への要求に失敗しました（HTTP " + std::to_string(status) + "）");
}

bool is_safe_device_id(std::string_view id) {
  if (id.empty() || id.size() > kLongestDeviceId) return false;
  if (!std::ranges::all_of(id, is_device_id_char)) return false;
  return !std::ranges::all_of(id, [](char c) { return c == '.'; });
}

bool is_safe_header_token(std::string_view token) {
  std::size_t pos = 0;
  while (pos < token.size()) {
    auto scalar = next_scalar_value(token, pos);
    if (!scalar || is_control(*scalar) || is_white_space(*scalar) || *scalar == U',') return false;
  }
  return true;
}

Result<RegisterResponse> parse_register_response(const FreeJson& body) {
  auto response = deserialize_register_response(body);
  if (!response || !is_safe_device_id(response->device_id)) return fail(kUnexpectedReplyShape);
  return std::move(*response);
}

Result<DesktopPolicy> parse_desktop_policy(const FreeJson& body) {
  auto policy = deserialize_desktop_policy(body);
  if (!policy) return fail(kUnexpectedReplyShape);
  return std::move(*policy);
}

Result<OtlpTokenResponse> parse_otlp_token_response(const FreeJson& body) {
  auto response = deserialize_otlp_token_response(body);
  if (!response) return fail(kUnexpectedReplyShape);
  // Runs after entries of unknown sources were dropped, so only kept tokens can refuse the reply,
  // and one bad token refuses all of it.
  const bool safe = std::ranges::all_of(
      response->tokens, [](const DeviceToken& token) { return is_safe_header_token(token.token); });
  if (!safe) return fail(kUnexpectedReplyShape);
  return std::move(*response);
}

bool needs_otlp_tokens(const TokenExpiries& expiries, const std::vector<TokenSource>& further_needed,
                       std::optional<std::chrono::system_clock::time_point> last_issued,
                       std::chrono::system_clock::time_point now) {
  const auto limit = now + kRenewalMargin;
  if (expiries.empty()) return true;
  if (expiring(expiries, TokenSource::kClaudeCode, limit) || expiring(expiries, TokenSource::kCodex, limit)) {
    return true;
  }
  for (auto source : further_needed) {
    // The first expiring source decides, since the wait is the same for all. With tokens last
    // issued at 12:00, a pass at 12:09 does not ask and one at 12:10 does.
    if (expiring(expiries, source, limit)) return !last_issued || *last_issued <= now - kFurtherSourceRetry;
  }
  return false;
}

std::int64_t parse_sign_out_count(const std::optional<std::string>& stored) {
  if (!stored) return 0;
  std::string_view text = *stored;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // The sign is set aside for this check, so "+-5" counts as 0; otherwise the plus would be
  // dropped below and -5 read.
  if (digits.empty() || !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; })) return 0;
  // `from_chars` accepts a leading minus but no plus.
  if (text.front() == '+') text.remove_prefix(1);
  std::int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number beyond the signed 64-bit range, such as 9223372036854775808, fails here and counts as
  // 0.
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

}  // namespace nuvari
