/*
 * Converts catalogue items between JSON and typed records. Reading is handed to the generic record
 * reader, driven by the field tables in the header. Writing is done by hand, one function per
 * nested record, with the item's writer assembling their results. Two small templates hold the two
 * ways a missing optional is written, so the choice made between them at each field fixes the
 * shape of the output.
 */
#include "infrastructure/cloud/catalog_types.h"

namespace nuvari {
namespace {

// "Always; null when none".
template <class T>
FreeJson value_or_null(const std::optional<T>& value) {
  // Both branches are built as FreeJson so that they share one type. An empty string stays "" and
  // only a missing value becomes null.
  return value ? FreeJson(*value) : FreeJson(nullptr);
}

// "Left out when none".
template <class T>
void put_present(FreeJson& object, const char* key, const std::optional<T>& value) {
  // The test is for presence, not content: a cloud version of 0 or an empty label list is still
  // written.
  if (value) object[key] = *value;
}

FreeJson serialize_catalog_permissions(const CatalogPermissions& permissions) {
  // Each inner pair starts with a string, so nlohmann::json builds an object from this list and
  // not an array.
  return {{"read", permissions.read},
          {"write", permissions.write},
          {"execute", permissions.execute}};
}

FreeJson serialize_catalog_input_field(const CatalogInputField& field) {
  return {{"key", field.key},
          {"label", field.label},
          {"placeholder", value_or_null(field.placeholder)},
          {"description", value_or_null(field.description)},
          {"fieldType", field.field_type},
          {"target", field.target},
          {"defaultValue", value_or_null(field.default_value)},
          {"managed", value_or_null(field.managed)}};
}

FreeJson serialize_input_fields(const std::vector<CatalogInputField>& fields) {
  // Starting from an array makes an empty list come out as [] where a default value would be null.
  FreeJson written = FreeJson::array();
  for (const auto& field : fields) written.push_back(serialize_catalog_input_field(field));
  return written;
}

FreeJson serialize_catalog_connection_template(const CatalogConnectionTemplate& connection) {
  FreeJson written{{"transportType", connection.transport_type},
                   {"command", value_or_null(connection.command)},
                   {"args", connection.args},
                   {"url", value_or_null(connection.url)},
                   {"authType", connection.auth_type},
                   {"inputFields", serialize_input_fields(connection.input_fields)}};
  // Missing scopes leave no key, while a present but empty list is written as [].
  put_present(written, "oauthScopes", connection.oauth_scopes);
  return written;
}

FreeJson serialize_catalog_tool(const CatalogTool& tool) {
  // A tool with only its required values yields three keys: name, description and allowed.
  FreeJson written = FreeJson::object();
  put_present(written, "id", tool.id);
  written["name"] = tool.name;
  written["description"] = tool.description;
  written["allowed"] = tool.allowed;
  put_present(written, "reviewStatus", tool.review_status);
  put_present(written, "inputSchema", tool.input_schema);
  put_present(written, "riskLevel", tool.risk_level);
  put_present(written, "accessMode", tool.access_mode);
  put_present(written, "labels", tool.labels);
  return written;
}

FreeJson serialize_catalog_pii_policy(const CatalogPiiPolicy& policy) {
  return {{"request", policy.request}, {"response", policy.response}};
}

}  // namespace

Result<CatalogItem> deserialize_catalog_item(const nlohmann::json& value) {
  return read_json_value<CatalogItem>(value);
}

FreeJson serialize_catalog_item(const CatalogItem& item) {
  FreeJson written = FreeJson::object();
  written["id"] = item.id;
  put_present(written, "managerCanonicalCatalogId", item.manager_canonical_catalog_id);
  put_present(written, "source", item.source);
  put_present(written, "cloudSlug", item.cloud_slug);
  put_present(written, "cloudVersion", item.cloud_version);
  written["name"] = item.name;
  written["description"] = item.description;
  // The one optional of the item itself that is written as null; its other optionals are left out.
  written["iconUrl"] = value_or_null(item.icon_url);
  written["status"] = item.status;
  written["permissions"] = serialize_catalog_permissions(item.permissions);
  written["transportType"] = item.transport_type;
  written["authType"] = item.auth_type;
  written["inputFields"] = serialize_input_fields(item.input_fields);
  FreeJson tools = FreeJson::array();
  for (const auto& tool : item.tools) tools.push_back(serialize_catalog_tool(tool));
  written["tools"] = std::move(tools);
  written["connectionTemplate"] = serialize_catalog_connection_template(item.connection_template);
  put_present(written, "syncStatus", item.sync_status);
  // Tested by hand because put_present assigns the value directly, and a policy has to pass
  // through its own serializer first.
  if (item.pii_policy) written["piiPolicy"] = serialize_catalog_pii_policy(*item.pii_policy);
  return written;
}

}  // namespace nuvari
