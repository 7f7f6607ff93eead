#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "infrastructure/cloud/catalog_types.h"
#include "infrastructure/sqlite/catalog_records.h"
#include "support/json_writer.h"
#include "support/result.h"

// The checks of one catalogue page and item against the catalogue's closed sets, and what the
// local database takes from the normalised items.
namespace nuvari {

inline constexpr std::string_view kCatalogResponseInvalid = "管理サーバーのカタログ応答が不正です";
inline constexpr std::string_view kCatalogItemInvalid = "カタログ応答が不正です";
inline constexpr std::string_view kCatalogCursorInvalid =
    "管理サーバーカタログ応答のnextCursorが不正です";
inline constexpr std::string_view kCatalogIdInvalid = "管理サーバーのカタログIDが不正です";

// One page of the catalogue: its items, normalised, and the cursor of the next page (none on the
// last page).
struct CatalogPage {
  std::vector<FreeJson> items;
  std::optional<std::string> next_cursor;
};

// Every tool has a name; a risk level or access mode, when given, is one of its set.
bool validate_catalog_tools(const std::vector<CatalogTool>& tools);
// Every field has a key and a label, a known field type and a known target.
bool validate_catalog_input_fields(const std::vector<CatalogInputField>& fields);
// Both modes are "OFF", "MASK", "BLOCK" or "DETECT".
bool is_valid_pii_policy(const CatalogPiiPolicy& policy);

// Reads and checks one item, stamps `source` on it and answers its normalised JSON; any failure is
// "カタログ応答が不正です".
Result<FreeJson> parse_catalog_item(const nlohmann::json& item, std::string_view source);

// Reads one page body: `items` (each through parse_catalog_item with the source "manager") and
// `nextCursor` (a string, or null on the last page).
Result<CatalogPage> read_catalog_page(const FreeJson& body);

// The redaction policy stored for one direction of a normalised item's `piiPolicy` (none when the
// item has none): "DETECT" is stored as "DETECT_ONLY", an absent or non-text mode as "MASK".
Result<std::string> parse_pii_mode(const FreeJson* policy, std::string_view member);

// One distribution entry per normalised item, in order.
std::vector<CatalogDistributionEntry> collect_catalog_canonical_ids(
    const std::vector<FreeJson>& items);

// One redaction policy per normalised item, in order; an item without a usable id fails with
// "管理サーバーのカタログIDが不正です".
Result<std::vector<CatalogRedactionPolicy>> collect_catalog_redaction_policies(
    const std::vector<FreeJson>& items);

}  // namespace nuvari
