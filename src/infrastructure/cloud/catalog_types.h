/*
 * Holds the records that make up a catalogue item and, for each record, a table tying its wire
 * keys to its members. The reader behind deserialize_catalog_item follows these tables, which also
 * say whether a key is required, optional or defaulted. std::optional members keep "missing" apart
 * from "empty", which the writer needs to choose between null and no key. The writer does not use
 * the tables, so a new field needs a change in the struct, in its table and in the serializer.
 */
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/json_reader.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// One MCP server of the organisation's catalogue and the records nested in it, as the management
// server sends them. Texts are taken as they come; their closed sets are checked by the catalogue
// sync. Members are in the declared order of the wire form (which the array form follows).

struct CatalogPermissions {
  bool read = false;
  bool write = false;
  bool execute = false;
};

// Used in two places: in the item's own list and in its connection template. Its optional members
// are written as null when missing, so a written field has all eight keys.
struct CatalogInputField {
  std::string key;
  std::string label;
  std::optional<std::string> placeholder;
  std::optional<std::string> description;
  std::string field_type;
  std::string target;
  std::optional<std::string> default_value;
  // Three states: true, false and not stated. Collapsing it to a plain bool would lose the null
  // that is written for "not stated".
  std::optional<bool> managed;
};

// Nothing here ties command, args or url to the transport type: a record with both command and
// url, or with neither, is still read.
struct CatalogConnectionTemplate {
  std::string transport_type;
  std::optional<std::string> command;
  // Required on the wire, so a server without arguments has to send an empty list.
  std::vector<std::string> args;
  std::optional<std::string> url;
  std::string auth_type;
  std::vector<CatalogInputField> input_fields;  // absent on the wire: empty
  std::optional<std::vector<std::string>> oauth_scopes;
};

struct CatalogTool {
  // A tool may come without an id, so code that has to name every tool can count only on the name
  // being there.
  std::optional<std::string> id;
  std::string name;
  std::string description;
  bool allowed = false;
  std::optional<std::string> review_status;
  // Only the top level is held to be an object; the values below it stay untyped JSON, and the map
  // orders the top keys.
  std::optional<std::map<std::string, nlohmann::json>> input_schema;  // a JSON object
  std::optional<std::string> risk_level;
  std::optional<std::string> access_mode;
  std::optional<std::vector<std::string>> labels;
};

// Both texts are required, so a policy is either complete or missing as a whole from its item.
struct CatalogPiiPolicy {
  std::string request;
  std::string response;
};

struct CatalogItem {
  std::string id;
  std::optional<std::string> manager_canonical_catalog_id;
  std::optional<std::string> source;
  std::optional<std::string> cloud_slug;
  // Missing and 0 are different states, and 0 is written back as a number.
  std::optional<std::uint64_t> cloud_version;
  std::string name;
  std::string description;
  std::optional<std::string> icon_url;
  std::string status;
  CatalogPermissions permissions;
  std::string transport_type;
  std::string auth_type;
  std::vector<CatalogInputField> input_fields;
  std::vector<CatalogTool> tools;
  CatalogConnectionTemplate connection_template;
  std::optional<nlohmann::json> sync_status;  // any JSON value but null
  // None means that the item came without a policy, and the key is then left out on writing.
  std::optional<CatalogPiiPolicy> pii_policy;
};

// Reads one catalogue item from an object or from an array of its 17 values; the first failure
// is the JSON reader's standard text. Keys the records do not know are dropped.
Result<CatalogItem> deserialize_catalog_item(const nlohmann::json& value);

// The normalised item: every known key, absent optional values left out or written as null as
// each field's rule says, keys sorted.
FreeJson serialize_catalog_item(const CatalogItem& item);

// These specialisations follow the structs because the member pointers need complete types, and
// they stand in the header because a specialisation has to be declared before the first use that
// would instantiate the general template.
template <>
struct JsonRecord<CatalogPermissions> {
  static constexpr std::string_view kName = "CatalogPermissions";
  // All three flags are required, so the false initialisers in the struct do not stand in for a
  // missing key.
  static constexpr auto kFields = std::make_tuple(json_required("read", &CatalogPermissions::read),
                                                  json_required("write", &CatalogPermissions::write),
                                                  json_required("execute", &CatalogPermissions::execute));
};

template <>
struct JsonRecord<CatalogInputField> {
  static constexpr std::string_view kName = "CatalogInputField";
  // The place in this tuple is the place in the array form: fieldType is value 4 and managed value
  // 7, counted from 0. A field inserted in the middle would shift every later one.
  static constexpr auto kFields =
      std::make_tuple(json_required("key", &CatalogInputField::key),
                      json_required("label", &CatalogInputField::label),
                      json_optional("placeholder", &CatalogInputField::placeholder),
                      json_optional("description", &CatalogInputField::description),
                      json_required("fieldType", &CatalogInputField::field_type),
                      json_required("target", &CatalogInputField::target),
                      json_optional("defaultValue", &CatalogInputField::default_value),
                      json_optional("managed", &CatalogInputField::managed));
};

template <>
struct JsonRecord<CatalogConnectionTemplate> {
  static constexpr std::string_view kName = "CatalogConnectionTemplate";
  // A missing inputFields reads as an empty list and is written back as [], whereas missing
  // oauthScopes stay missing.
  static constexpr auto kFields =
      std::make_tuple(json_required("transportType", &CatalogConnectionTemplate::transport_type),
                      json_optional("command", &CatalogConnectionTemplate::command),
                      json_required("args", &CatalogConnectionTemplate::args),
                      json_optional("url", &CatalogConnectionTemplate::url),
                      json_required("authType", &CatalogConnectionTemplate::auth_type),
                      json_defaulted("inputFields", &CatalogConnectionTemplate::input_fields),
                      json_optional("oauthScopes", &CatalogConnectionTemplate::oauth_scopes));
};

template <>
struct JsonRecord<CatalogTool> {
  static constexpr std::string_view kName = "CatalogTool";
  // The optional id comes first, so in the array form the name is value 1, not value 0.
  static constexpr auto kFields = std::make_tuple(
      json_optional("id", &CatalogTool::id), json_required("name", &CatalogTool::name),
      json_required("description", &CatalogTool::description),
      json_required("allowed", &CatalogTool::allowed),
      json_optional("reviewStatus", &CatalogTool::review_status),
      json_optional("inputSchema", &CatalogTool::input_schema),
      json_optional("riskLevel", &CatalogTool::risk_level),
      json_optional("accessMode", &CatalogTool::access_mode),
      json_optional("labels", &CatalogTool::labels));
};

template <>
struct JsonRecord<CatalogPiiPolicy> {
  static constexpr std::string_view kName = "CatalogPiiPolicy";
  static constexpr auto kFields = std::make_tuple(json_required("request", &CatalogPiiPolicy::request),
                                                  json_required("response", &CatalogPiiPolicy::response));
};

template <>
struct JsonRecord<CatalogItem> {
  static constexpr std::string_view kName = "CatalogItem";
  // Nested records are read through their own tables. Unlike in the connection template,
  // inputFields is required here, so an item without that key is refused. The last two values, at
  // places 15 and 16, are optional.
  static constexpr auto kFields = std::make_tuple(
      json_required("id", &CatalogItem::id),
      json_optional("managerCanonicalCatalogId", &CatalogItem::manager_canonical_catalog_id),
      json_optional("source", &CatalogItem::source),
      json_optional("cloudSlug", &CatalogItem::cloud_slug),
      json_optional("cloudVersion", &CatalogItem::cloud_version),
      json_required("name", &CatalogItem::name),
      json_required("description", &CatalogItem::description),
      json_optional("iconUrl", &CatalogItem::icon_url),
      json_required("status", &CatalogItem::status),
      json_required("permissions", &CatalogItem::permissions),
      json_required("transportType", &CatalogItem::transport_type),
      json_required("authType", &CatalogItem::auth_type),
      json_required("inputFields", &CatalogItem::input_fields),
      json_required("tools", &CatalogItem::tools),
      json_required("connectionTemplate", &CatalogItem::connection_template),
      json_optional("syncStatus", &CatalogItem::sync_status),
      json_optional("piiPolicy", &CatalogItem::pii_policy));
};

}  // namespace nuvari
