/*
 * Brings a tool's settings in line with the desired values while telling the agent's own values
 * from other people's. The ownership map holds, for each key the agent wrote, a hash of that
 * value: a current value with the same hash is the agent's to change or remove, and a different or
 * missing one counts as a user's edit. Reconciling looks for edits, then for foreign endpoints,
 * and either can end the run early. Otherwise stale keys go, conflicting endpoints are dropped and
 * the desired values are written. The outcome carries the ownership map that a later run needs to
 * recognise them.
 */
#include "application/tool_config/ownership.h"

#include <set>

#include "support/sha256.h"
#include "support/url.h"

namespace nuvari {
namespace {

constexpr std::uint16_t kLegacyLocalPort = 33419;

// The JSON library stores signed and unsigned integers as separate types, so equal numbers may
// arrive in different forms. Both arguments must be integers.
bool integers_equal(const FreeJson& a, const FreeJson& b) {
  if (a.is_number_unsigned() && b.is_number_unsigned()) {
    return a.get<std::uint64_t>() == b.get<std::uint64_t>();
  }
  if (!a.is_number_unsigned() && !b.is_number_unsigned()) {
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  const FreeJson& signed_one = a.is_number_unsigned() ? b : a;
  const FreeJson& unsigned_one = a.is_number_unsigned() ? a : b;
  // The sign is tested before the cast, because -1 cast to 64 bits unsigned would equal
  // 18446744073709551615.
  return signed_one.get<std::int64_t>() >= 0 &&
         static_cast<std::uint64_t>(signed_one.get<std::int64_t>()) == unsigned_one.get<std::uint64_t>();
}

std::string joined(const std::vector<std::string>& keys) {
  std::string out;
  for (const auto& key : keys) {
    if (!out.empty()) out += ", ";
    out += key;
  }
  return out;
}

// A key missing from the document yields false, so deleting an owned setting counts as an edit
// just as changing it does.
bool owns_unchanged_value(const ToolConfigAccessor& document, ToolId tool, const std::string& key,
                          const std::string& fingerprint) {
  const auto current = document.get(key);
  return current && config_value_fingerprint(tool, key, *current) == fingerprint;
}

// Sets every desired key not in `skipped` whose value differs, and marks each of them as owned.
Result<void> write_desired(ToolConfigAccessor& document, ToolId tool, const DesiredSettings& desired,
                           const std::set<std::string>& skipped, ReconcileOutcome& outcome) {
  for (const auto& [key, value] : desired) {
    if (skipped.count(key) > 0) continue;
    const auto current = document.get(key);
    if (!current || !json_values_equal(*current, value)) {
      if (auto set = document.set(key, value); !set) return set;
      outcome.changed = true;
    }
    // Recorded even when nothing was written: a value that already matched the policy becomes the
    // agent's from here on.
    outcome.ownership[key] = config_value_fingerprint(tool, key, value);
  }
  return {};
}

// Leaves the edited keys alone but still applies the rest of the policy: stale keys are removed
// and the other desired keys written.
Result<ReconcileOutcome> report_user_edits(ToolConfigAccessor& document, ToolId tool,
                                           const DesiredSettings& desired, const OwnershipMap& ownership,
                                           const std::vector<std::string>& edited) {
  const std::set<std::string> kept(edited.begin(), edited.end());
  ReconcileOutcome outcome;
  outcome.state = ToolReportState::kUserEdited;
  outcome.changed = remove_stale_owned_keys(document, tool, desired, ownership);
  for (const auto& [key, fingerprint] : ownership) {
    // Keeping the old fingerprint makes the edit show up again on the next run. A fingerprint of
    // the user's value would make that value look like the agent's own.
    if (kept.count(key) > 0) outcome.ownership[key] = fingerprint;
  }
  if (auto written = write_desired(document, tool, desired, kept, outcome); !written) {
    return fail(written.error());
  }
  // Reports the first edited endpoint still present; one the user deleted has no entry here.
  for (const auto& [key, value] : document.endpoint_entries()) {
    if (kept.count(key) > 0) {
      outcome.report_foreign_endpoint = endpoint_value_text(value);
      break;
    }
  }
  outcome.detail = "書き換えられた設定を書き戻していません（" + joined(edited) + "）";
  return outcome;
}

// The first endpoint setting that is neither the agent's own nor what the policy wants there.
std::optional<std::string> find_foreign_endpoint(const ToolConfigAccessor& document,
                                                 const DesiredSettings& desired,
                                                 const OwnershipMap& ownership) {
  for (const auto& [key, value] : document.endpoint_entries()) {
    // An owned key is skipped even if its value was edited, since edits are handled apart from
    // foreign endpoints.
    if (ownership.count(key) > 0) continue;
    const auto wanted = desired.find(key);
    if (wanted != desired.end() && json_values_equal(value, wanted->second)) continue;
    std::string text = endpoint_value_text(value);
    if (is_legacy_local_endpoint(text)) continue;
    return text;
  }
  return std::nullopt;
}

}  // namespace

std::string canonical_value_text(const FreeJson& value) { return write_json(value); }

// Stored fingerprints are compared with the result, so a change to this layout would make every
// owned value look edited. The zero bytes keep the parts apart: without them, key "ab" with value
// 1 and key "a" with value b1 would run together alike.
std::string config_value_fingerprint(ToolId tool, std::string_view key, const FreeJson& value) {
  std::string bytes(tool_id_name(tool));
  bytes += '\0';
  bytes += key;
  bytes += '\0';
  bytes += canonical_value_text(value);
  return sha256_hex(bytes);
}

// A string comes back without its JSON quotes; another type, such as false, as its JSON text.
std::string endpoint_value_text(const FreeJson& value) {
  return value.is_string() ? value.get<std::string>() : write_json(value);
}

bool is_legacy_local_endpoint(std::string_view text) {
  auto url = Url::parse(text);
  if (!url || !url->host()) return false;
  const std::string& host = *url->host();
  return (host == "127.0.0.1" || host == "localhost") && url->port() == kLegacyLocalPort;
}

// Stricter than the library's own comparison, which takes 1 and 1.0 as equal: here an integer
// never equals a float, at any depth.
bool json_values_equal(const FreeJson& a, const FreeJson& b) {
  if (a.is_number_integer() && b.is_number_integer()) return integers_equal(a, b);
  if (a.is_number_float() && b.is_number_float()) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!json_values_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    // Equal sizes plus finding each member of `a` in `b` are enough, as keys in an object are
    // unique.
    if (a.size() != b.size()) return false;
    for (const auto& [key, member] : a.items()) {
      const auto other = b.find(key);
      if (other == b.end() || !json_values_equal(member, *other)) return false;
    }
    return true;
  }
  return a == b;
}

std::vector<std::string> find_user_edited_keys(const ToolConfigAccessor& document, ToolId tool,
                                               const OwnershipMap& ownership) {
  std::vector<std::string> edited;
  for (const auto& [key, fingerprint] : ownership) {
    if (!owns_unchanged_value(document, tool, key, fingerprint)) edited.push_back(key);
  }
  return edited;
}

bool remove_stale_owned_keys(ToolConfigAccessor& document, ToolId tool,
                             const DesiredSettings& desired, const OwnershipMap& ownership) {
  bool removed = false;
  for (const auto& [key, fingerprint] : ownership) {
    // A stale key the user has edited stays in the document as the user's own.
    if (desired.count(key) > 0 || !owns_unchanged_value(document, tool, key, fingerprint)) continue;
    // remove() stands first so that it runs for each key; with `removed` in front, the first
    // success would short-circuit the later removals.
    removed = document.remove(key) || removed;
  }
  return removed;
}

RemovedOwnedKeys remove_owned_unchanged_keys(ToolConfigAccessor& document, ToolId tool,
                                             const OwnershipMap& ownership) {
  RemovedOwnedKeys result;
  for (const auto& [key, fingerprint] : ownership) {
    const auto current = document.get(key);
    // A key already gone is listed neither as removed nor as kept.
    if (!current) continue;
    if (config_value_fingerprint(tool, key, *current) == fingerprint) {
      result.changed = document.remove(key) || result.changed;
      result.removed.push_back(key);
    } else {
      result.kept.push_back(key);
    }
  }
  return result;
}

Result<ReconcileOutcome> reconcile_tool_config(ToolConfigAccessor& document, ToolId tool,
                                               const DesiredSettings& desired,
                                               const OwnershipMap& ownership,
                                               const std::optional<std::string>& recorded_foreign_endpoint,
                                               bool overwrite_foreign_endpoint, OnUserEdit on_user_edit) {
  std::vector<std::string> edited;
  for (auto& key : find_user_edited_keys(document, tool, ownership)) {
    // An edit to a key the policy no longer wants is no conflict, because there is nothing to
    // write back.
    if (desired.count(key) > 0) edited.push_back(std::move(key));
  }
  if (on_user_edit == OnUserEdit::kReport && !edited.empty()) {
    return report_user_edits(document, tool, desired, ownership, edited);
  }

  const auto found = find_foreign_endpoint(document, desired, ownership);
  ReconcileOutcome outcome;
  if (found && !overwrite_foreign_endpoint) {
    outcome.state = ToolReportState::kExistingConfigDetected;
    outcome.detail = std::string(kExistingConfigDetail);
    outcome.report_foreign_endpoint = found;
    // Nothing has been changed up to here, so the old ownership still holds and is handed back
    // whole.
    outcome.ownership = ownership;
    return outcome;
  }
  outcome.changed = remove_stale_owned_keys(document, tool, desired, ownership);
  // drop_conflicting_endpoints() returns nothing, so comparing the rendered text before and after
  // is how its changes are noticed.
  auto before = document.render();
  if (!before) return fail(before.error());
  document.drop_conflicting_endpoints(desired);
  auto after = document.render();
  if (!after) return fail(after.error());
  outcome.changed = outcome.changed || *before != *after;
  if (auto written = write_desired(document, tool, desired, {}, outcome); !written) {
    return fail(written.error());
  }
  // Takes precedence over the overwritten state below. Edits get this far only when the caller did
  // not ask for them to be reported.
  if (!edited.empty()) {
    outcome.state = ToolReportState::kReverted;
    outcome.detail = "書き換えられた設定を書き戻しました（" + joined(edited) + "）";
    outcome.report_foreign_endpoint = recorded_foreign_endpoint;
    return outcome;
  }
  // Once the foreign endpoint has been replaced, later runs no longer find it; the recorded one
  // keeps the overwritten state reported. Only an endpoint found in this run is passed back for
  // recording.
  const auto shown = found ? found : recorded_foreign_endpoint;
  if (shown) {
    outcome.state = ToolReportState::kOverwritten;
    outcome.detail = std::string(kOverwrittenDetail);
    outcome.report_foreign_endpoint = shown;
    outcome.record_foreign_endpoint = found;
  }
  return outcome;
}

}  // namespace nuvari
