#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "infrastructure/sqlite/database.h"
#include "support/result.h"

namespace nuvari {

inline constexpr char kAuditToolNameInvalid[] = "監査イベントのtoolNameが不正です";

// Text from the runtime or from stored rows, made safe to keep and send: tab, line feed and
// carriage return become a space, other C0 and C1 controls are dropped, and at most `limit`
// characters are kept. Nothing is trimmed.
std::string sanitize_text(std::string_view text, std::size_t limit);

// A JSON integer of the event clamped to 0..4294967295; floats, other kinds and absent keys give 0.
std::uint32_t audit_count_field(const nlohmann::json& event, std::string_view key);

// A JSON string of the event, cleaned; an empty result and other kinds are absent.
std::optional<std::string> audit_text_field(const nlohmann::json& event, std::string_view key,
                                            std::size_t limit);

// Any non-null value of the event as compact JSON text with sorted keys, at most 16,384 bytes.
Result<std::optional<std::string>> audit_detail_field(const nlohmann::json& event,
                                                      std::string_view key);

// Stores one tool call that the MCP runtime reported as a PENDING audit row owned by the current
// owner (or by none), under the connection to which the runtime routed the call (`routes_to`).
// True when a row was stored; false when the event names no known connection or no usable tool,
// which is dropped without error.
Result<bool> record_audit_event(DesktopDatabase& database, const nlohmann::json& event);

}  // namespace nuvari
