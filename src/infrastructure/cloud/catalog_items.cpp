/*
 * Checks catalogue JSON and derives from it what the local database stores. read_catalog_page
 * sends each element through parse_catalog_item, which reads it into a typed item, sets its
 * source, validates it and serialises it again; one bad item fails the whole page. The two collect
 * functions expect that normalised JSON and keep its order, so their results line up item by item.
 */
#include "infrastructure/cloud/catalog_items.h"

#include <algorithm>
#include <array>

namespace nuvari {
namespace {

// The comparison is exact, case included: "none" is not "NONE". The size is a template parameter
// so that sets of different lengths share this search.
template <std::size_t N>
bool is_one_of(std::string_view value, const std::array<std::string_view, N>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

constexpr std::array<std::string_view, 2> kSources = {"cloud", "manager"};
constexpr std::array<std::string_view, 3> kStatuses = {"disabled", "request_required",
                                                        "available"};
constexpr std::array<std::string_view, 3> kTransports = {"SSE", "STREAMABLE_HTTP", "STDIO"};
constexpr std::array<std::string_view, 4> kAuthTypes = {"NONE", "OAUTH", "BEARER", "API_KEY"};
constexpr std::array<std::string_view, 5> kFieldTypes = {"url", "path", "plain", "masked",
                                                          "number"};
constexpr std::array<std::string_view, 2> kTargets = {"env", "arg"};
constexpr std::array<std::string_view, 3> kRiskLevels = {"LOW", "MEDIUM", "HIGH"};
constexpr std::array<std::string_view, 4> kAccessModes = {"READ", "WRITE", "READ_WRITE",
                                                           "UNKNOWN"};
// The spelling used in catalogue items. "DETECT_ONLY", the stored form that parse_pii_mode
// produces, is not accepted here.
constexpr std::array<std::string_view, 4> kPiiModes = {"OFF", "MASK", "BLOCK", "DETECT"};

// The source must already be set, or the item fails. Transport, authentication type and input
// fields occur both on the item and in its connection template, and each occurrence has to pass; a
// missing PII policy is fine.
bool is_valid_catalog_item(const CatalogItem& item) {
  const auto& connection = item.connection_template;
  return !item.id.empty() && item.source && is_one_of(*item.source, kSources) &&
         is_one_of(item.status, kStatuses) && is_one_of(item.transport_type, kTransports) &&
         is_one_of(item.auth_type, kAuthTypes) &&
         is_one_of(connection.transport_type, kTransports) &&
         is_one_of(connection.auth_type, kAuthTypes) &&
         validate_catalog_input_fields(connection.input_fields) &&
         (!item.pii_policy || is_valid_pii_policy(*item.pii_policy)) &&
         validate_catalog_tools(item.tools) && validate_catalog_input_fields(item.input_fields);
}

// The pointer refers into the object, so it is valid only while that object lives unchanged. A
// non-object, an absent key and a non-text value all give null.
const std::string* string_member(const FreeJson& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

}  // namespace

bool validate_catalog_tools(const std::vector<CatalogTool>& tools) {
  // An empty list passes, so an item needs no tools; the same holds for input fields below.
  return std::all_of(tools.begin(), tools.end(), [](const CatalogTool& tool) {
    return !tool.name.empty() && (!tool.risk_level || is_one_of(*tool.risk_level, kRiskLevels)) &&
           (!tool.access_mode || is_one_of(*tool.access_mode, kAccessModes));
  });
}

bool validate_catalog_input_fields(const std::vector<CatalogInputField>& fields) {
  return std::all_of(fields.begin(), fields.end(), [](const CatalogInputField& field) {
    return !field.key.empty() && !field.label.empty() && is_one_of(field.field_type, kFieldTypes) &&
           is_one_of(field.target, kTargets);
  });
}

bool is_valid_pii_policy(const CatalogPiiPolicy& policy) {
  return is_one_of(policy.request, kPiiModes) && is_one_of(policy.response, kPiiModes);
}

Result<FreeJson> parse_catalog_item(const nlohmann::json& item, std::string_view source) {
  auto read = deserialize_catalog_item(item);
  if (!read) return fail(std::string(kCatalogItemInvalid));
  // Replaces whatever source the item carried, and must precede the validation, which requires
  // one.
  read->source = std::string(source);
  if (!is_valid_catalog_item(*read)) return fail(std::string(kCatalogItemInvalid));
  return serialize_catalog_item(*read);
}

Result<CatalogPage> read_catalog_page(const FreeJson& body) {
  if (!body.is_object()) return fail(std::string(kCatalogResponseInvalid));
  const auto items = body.find("items");
  if (items == body.end() || !items->is_array()) return fail(std::string(kCatalogResponseInvalid));
  CatalogPage page;
  for (const auto& item : *items) {
    auto normalised = parse_catalog_item(item, "manager");
    if (!normalised) return fail(normalised.error());
    page.items.push_back(std::move(*normalised));
  }
  const auto cursor = body.find("nextCursor");
  // The key itself is required: null marks the last page, but a missing key is an error, so a
  // truncated reply is not taken for the end. An empty string still counts as a cursor.
  if (cursor == body.end() || !(cursor->is_string() || cursor->is_null())) {
    return fail(std::string(kCatalogCursorInvalid));
  }
  if (cursor->is_string()) page.next_cursor = cursor->get<std::string>();
  return page;
}

Result<std::string> parse_pii_mode(const FreeJson* policy, std::string_view member) {
  const auto* mode = policy == nullptr ? nullptr : string_member(*policy, member);
  // A missing policy or mode falls back to masking, not to "OFF".
  if (mode == nullptr) return std::string("MASK");
  if (*mode == "DETECT") return std::string("DETECT_ONLY");
  if (*mode == "OFF" || *mode == "MASK" || *mode == "BLOCK") return *mode;
  // Text outside the set fails instead of falling back, so "mask" in lower case is an error, and
  // the message names the direction concerned.
  return fail("piiPolicy." + std::string(member) + "が不正です");
}

std::vector<CatalogDistributionEntry> collect_catalog_canonical_ids(
    const std::vector<FreeJson>& items) {
  std::vector<CatalogDistributionEntry> entries;
  entries.reserve(items.size());
  for (const auto& item : items) {
    const auto* id = string_member(item, "id");
    const auto* canonical = string_member(item, "managerCanonicalCatalogId");
    // Nothing fails here: an item without a text id gets an entry with an empty one.
    // sync_catalog_pii_policies collects the redaction policies first, which refuses such items.
    entries.push_back({id ? *id : std::string(),
                       canonical ? std::optional<std::string>(*canonical) : std::nullopt});
  }
  return entries;
}

Result<std::vector<CatalogRedactionPolicy>> collect_catalog_redaction_policies(
    const std::vector<FreeJson>& items) {
  std::vector<CatalogRedactionPolicy> policies;
  policies.reserve(items.size());
  for (const auto& item : items) {
    const auto* id = string_member(item, "id");
    if (id == nullptr || id->empty()) return fail(std::string(kCatalogIdInvalid));
    // The item is known to be an object by now, since string_member found an id in it. A piiPolicy
    // that is null or no object ends as "MASK" in both directions, like an absent one.
    const auto found = item.find("piiPolicy");
    const FreeJson* policy = found == item.end() ? nullptr : &*found;
    auto request = parse_pii_mode(policy, "request");
    if (!request) return fail(request.error());
    auto response = parse_pii_mode(policy, "response");
    if (!response) return fail(response.error());
    policies.push_back({*id, std::move(*request), std::move(*response)});
  }
  return policies;
}

}  // namespace nuvari
