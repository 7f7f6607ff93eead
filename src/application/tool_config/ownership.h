#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "application/device_sync/telemetry_types.h"
#include "support/json_writer.h"
#include "support/result.h"

// What the agent may change in an AI tool's settings: the keys it wrote (each marked by a
// fingerprint of the value it wrote), the keys the user changed since, the telemetry endpoints
// somebody else configured, and the policy's answers to both.
namespace nuvari {

// Setting key -> fingerprint, in the keys' byte order.
using OwnershipMap = std::map<std::string, std::string>;
// Setting key -> the JSON value the policy wants there, in the keys' byte order.
using DesiredSettings = std::map<std::string, FreeJson>;

inline constexpr std::string_view kExistingConfigDetail =
    "ほかの送信先が設定されているため、書き込みませんでした";
inline constexpr std::string_view kOverwrittenDetail = "ほかの送信先を上書きしました";

// One opened settings document of a tool, seen through setting keys and JSON values whatever the
// file's format.
class ToolConfigAccessor {
 public:
  virtual ~ToolConfigAccessor() = default;
  // The key's current value, or none when absent.
  virtual std::optional<FreeJson> get(std::string_view key) const = 0;
  virtual Result<void> set(std::string_view key, const FreeJson& value) = 0;
  // True when something was removed.
  virtual bool remove(std::string_view key) = 0;
  // The endpoint-bearing settings present now, in the document kind's order.
  virtual std::vector<std::pair<std::string, FreeJson>> endpoint_entries() const = 0;
  // Removes the endpoint settings that the desired ones replace.
  virtual void drop_conflicting_endpoints(const DesiredSettings& desired) = 0;
  // The document's file text.
  virtual Result<std::string> render() const = 0;
};

struct ReconcileOutcome {
  ToolReportState state = ToolReportState::kConfigured;
  std::optional<std::string> detail;
  std::optional<std::string> report_foreign_endpoint;
  std::optional<std::string> record_foreign_endpoint;
  OwnershipMap ownership;
  bool changed = false;
};

struct RemovedOwnedKeys {
  std::vector<std::string> removed;
  std::vector<std::string> kept;
  bool changed = false;
};

// The value as compact JSON with object members in byte order of their names, non-ASCII written
// as it is, and a float always keeping its fraction or exponent (1 and 1.0 differ). Stored
// fingerprints depend on these exact bytes.
std::string canonical_value_text(const FreeJson& value);

// SHA-256 (lower-case hex) of tool id, 0x00, key, 0x00, canonical text.
std::string config_value_fingerprint(ToolId tool, std::string_view key, const FreeJson& value);

// A string's own text; any other value as compact JSON.
std::string endpoint_value_text(const FreeJson& value);

// An endpoint of an earlier version of the agent itself: host 127.0.0.1 or localhost, port 33419.
bool is_legacy_local_endpoint(std::string_view text);

// Structural equality in which an integer never equals a float.
bool json_values_equal(const FreeJson& a, const FreeJson& b);

// Owned keys whose value is gone or no longer carries its fingerprint, in key order.
std::vector<std::string> find_user_edited_keys(const ToolConfigAccessor& document, ToolId tool,
                                               const OwnershipMap& ownership);

// Removes owned keys the policy no longer wants, where their value is still the agent's.
bool remove_stale_owned_keys(ToolConfigAccessor& document, ToolId tool,
                             const DesiredSettings& desired, const OwnershipMap& ownership);

// The revert step: removes owned keys still holding the agent's value and lists the changed ones.
RemovedOwnedKeys remove_owned_unchanged_keys(ToolConfigAccessor& document, ToolId tool,
                                             const OwnershipMap& ownership);

// Edits the document towards `desired` under the policy's rules and tells what happened.
Result<ReconcileOutcome> reconcile_tool_config(ToolConfigAccessor& document, ToolId tool,
                                               const DesiredSettings& desired,
                                               const OwnershipMap& ownership,
                                               const std::optional<std::string>& recorded_foreign_endpoint,
                                               bool overwrite_foreign_endpoint, OnUserEdit on_user_edit);

}  // namespace nuvari
