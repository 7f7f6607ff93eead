// Codex's config.toml as a telemetry document, edited through the format-keeping TOML editor.
#include <algorithm>

#include "application/tool_config/telemetry_documents.h"
#include "application/tool_config/toml_json.h"

namespace nuvari {
namespace {

constexpr std::string_view kHttpEndpoint = "otel.exporter.otlp-http.endpoint";
constexpr std::string_view kGrpcEndpoint = "otel.exporter.otlp-grpc.endpoint";
constexpr std::string_view kHttpExporterPrefix = "otel.exporter.otlp-http.";

// Null both when the key is absent and when it holds something other than a table, so a caller
// tests one pointer for both cases.
toml::Table* child_table_like(toml::Table& table, const std::string& key) {
  toml::Item* item = table.get(key);
  return item ? item->as_table_like() : nullptr;
}

}  // namespace

std::optional<FreeJson> CodexTomlDocument::get(std::string_view key) const {
  return toml_item_to_json(toml::find_path(document_.root(), split_setting_key(key)));
}

// Walks down the key's segments, making the tables that are missing, and puts the converted value
// under the last one. A table already on the way, inline or not, is reused.
Result<void> CodexTomlDocument::set(std::string_view key, const FreeJson& value) {
  const auto segments = split_setting_key(key);
  toml::Table* table = &document_.root();
  // The last segment is left to the insert below: for "otel.exporter.otlp-http.endpoint" the loop
  // goes through "otel", "exporter" and "otlp-http".
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    toml::Item* item = table->get(segments[i]);
    if (item == nullptr || item->is_none()) {
      // Inside an inline table only an inline table can stand; elsewhere a table with no header
      // line of its own while it holds only tables.
      item = &table->insert(segments[i], table->is_inline()
                                             ? toml::Item(toml::Value::inline_table(toml::Table::inline_table()))
                                             : toml::Item(toml::Table::implicit_table()));
    } else if (item->as_table_like() == nullptr) {
      // A plain value in the middle of the path is reported rather than overwritten with a table,
      // which would lose it.
      return fail(std::string(key) + " の途中に表ではない値があります");
    }
    table = item->as_table_like();
    if (table == nullptr) return fail(std::string(key) + " の表を作れませんでした");
  }
  auto converted = json_to_toml_value(value);
  if (!converted) return fail(converted.error());
  table->insert(segments.back(), toml::Item(std::move(*converted)));
  return {};
}

bool CodexTomlDocument::remove(std::string_view key) {
  return toml::remove_path(document_.root(), split_setting_key(key));
}

std::vector<std::pair<std::string, FreeJson>> CodexTomlDocument::endpoint_entries() const {
  std::vector<std::pair<std::string, FreeJson>> entries;
  for (const auto key : {kHttpEndpoint, kGrpcEndpoint}) {
    if (auto value = get(key)) entries.emplace_back(std::string(key), std::move(*value));
  }
  // The exporter may also be a plain value, such as a string. No endpoint can then stand beneath
  // it, so it is listed under its own key; a table is passed over because its endpoints were read
  // above.
  const toml::Item* exporter = toml::find_path(document_.root(), {"otel", "exporter"});
  if (exporter != nullptr && exporter->as_table_like() == nullptr) {
    if (auto value = toml_item_to_json(exporter)) entries.emplace_back("otel.exporter", std::move(*value));
  }
  return entries;
}

// Has to run before set() writes the desired keys: a plain value at "otel.exporter" would make
// set() fail on its way to the endpoint. "otel.exporter" is touched only when a desired key lies
// under the HTTP exporter.
void CodexTomlDocument::drop_conflicting_endpoints(const DesiredSettings& desired) {
  const auto http = std::find_if(desired.begin(), desired.end(), [](const auto& entry) {
    return entry.first.rfind(kHttpExporterPrefix, 0) == 0;
  });
  toml::Table* otel = child_table_like(document_.root(), "otel");
  if (http != desired.end() && otel != nullptr && otel->get("exporter") != nullptr) {
    toml::Item* exporter = otel->get("exporter");
    if (toml::Table* exporters = exporter->as_table_like()) {
      // The names are collected first, since removing from the table while walking its entries
      // would disturb the walk.
      std::vector<std::string> others;
      for (const auto& entry : exporters->entries()) {
        if (entry.key != "otlp-http") others.push_back(entry.key);
      }
      for (const auto& other : others) exporters->remove(other);
    } else if (exporter->as_value() != nullptr) {
      otel->remove("exporter");
    }
  }
  // Endpoints of the agent's earlier local collector only.
  for (const char* exporter : {"otel.trace_exporter", "otel.metrics_exporter"}) {
    const std::string key = std::string(exporter) + ".otlp-http.endpoint";
    const auto value = get(key);
    // is_string() comes first because get<std::string>() throws on a JSON value of another kind.
    if (value && value->is_string() && is_legacy_local_endpoint(value->get<std::string>())) remove(key);
  }
}

Result<std::string> CodexTomlDocument::render() const { return document_.render(); }

}  // namespace nuvari
