/*
 * Finds a client's configuration file from a fixed table, reads it into one JSON form whatever its
 * format, and merges a request's entries under the client's top-level key. Applying a request goes
 * through validation, reading, merging, backup and an atomic write, in that order, so a bad
 * request or an unreadable file stops before anything on disk changes. The merged entries are the
 * full wanted set, not a difference: the TOML and JSONC paths edit the original text to match it,
 * while plain JSON is written anew from the merged root.
 */
#include "application/ai_client/client_config.h"

#include <array>
#include <cerrno>
#include <set>
#include <system_error>
#include <vector>

#include "application/ai_client/jsonc.h"
#include "application/tool_config/config_file_writer.h"
#include "application/tool_config/toml_json.h"
#include "support/json_node.h"
#include "support/toml/toml_document.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// kVsCode is resolved as the "Code" folder below `app_data`, not as a third folder passed in by
// the caller.
enum class Base { kHome, kAppData, kVsCode };

struct ClientRow {
  std::string_view id;
  Base base;
  std::string_view relative;
  std::string_view key;
  ConfigFormat format;
};

// VS Code and Cline live under the editor's own "Code" folder of the configuration folder.
constexpr std::array<ClientRow, 8> kClients{{
    {"claude-desktop", Base::kAppData, "Claude/claude_desktop_config.json", "mcpServers", ConfigFormat::kJson},
    {"claude-code", Base::kHome, ".claude.json", "mcpServers", ConfigFormat::kJson},
    {"cursor", Base::kHome, ".cursor/mcp.json", "mcpServers", ConfigFormat::kJson},
    {"windsurf", Base::kHome, ".codeium/windsurf/mcp_config.json", "mcpServers", ConfigFormat::kJson},
    {"cline", Base::kVsCode, "User/globalStorage/pelmarcovin.claude-dev/settings/cline_mcp_settings.json",
     "mcpServers", ConfigFormat::kJson},
    {"vscode", Base::kVsCode, "User/mcp.json", "servers", ConfigFormat::kJson},
    {"zed", Base::kAppData, "zed/settings.json", "context_servers", ConfigFormat::kJsonc},
    {"codex-cli", Base::kHome, ".codex/config.toml", "mcp_servers", ConfigFormat::kToml},
}};

// For messages and results only: the lossy decoding may alter a name that isn't UTF-8, so files
// are opened through the path itself.
std::string path_text(const fs::path& path) { return decode_utf8_lossy(path.string()); }

std::string read_error_text(int error) { return std::generic_category().message(error); }

std::string parse_failure(const ClientConfigLocation& location, std::string_view kind, std::string_view message) {
  return "設定ファイル (" + path_text(location.path) + ") の" + std::string(kind) + "解析に失敗しました: " +
         std::string(message);
}

// Gives all three formats the same JSON shape, so the merge doesn't depend on the format. The
// result may still be an array or a scalar; read_client_config refuses those.
Result<FreeJson> parse_root(const ClientConfigLocation& location, const std::string& text) {
  if (location.format == ConfigFormat::kToml) {
    auto document = toml::Document::parse(text);
    if (!document) return fail(parse_failure(location, "TOML", document.error()));
    const toml::Item root(document->root());
    return toml_item_to_json(&root).value_or(FreeJson::object());
  }
  const bool jsonc = location.format == ConfigFormat::kJsonc;
  auto node = parse_json_node(jsonc ? strip_jsonc(text) : text);
  if (!node) return fail(parse_failure(location, jsonc ? "JSONC" : "JSON", node.error()));
  return to_free_json(*node);
}

bool is_string_array(const FreeJson& value) {
  if (!value.is_array()) return false;
  for (const auto& element : value) {
    if (!element.is_string()) return false;
  }
  return true;
}

bool has_prefix(const FreeJson& value, std::string_view prefix) {
  return value.is_string() && value.get_ref<const std::string&>().starts_with(prefix);
}

// Either form is enough. A missing member reads as null and fails its comparison, and the
// plain-http prefix ends in a colon, so a longer host name that merely begins with the loopback
// address doesn't match.
bool is_mcp_entry(const FreeJson& entry) {
  if (!entry.is_object()) return false;
  const bool http = entry.value("type", FreeJson()) == "http" &&
                    (has_prefix(entry.value("url", FreeJson()), "http://127.0.0.1:") ||
                     has_prefix(entry.value("url", FreeJson()), "https://"));
  const FreeJson command = entry.value("command", FreeJson());
  // contains must come before entry["args"], since reading a missing key from a const object is
  // undefined in nlohmann::json.
  const bool local = command.is_string() && !command.get_ref<const std::string&>().empty() && entry.contains("args") &&
                     is_string_array(entry["args"]);
  return http || local;
}

Result<std::string> new_text(const ClientConfigLocation& location, const ClientConfigDocument& document,
                             const FreeJson& root, const FreeJson& entries) {
  if (location.format == ConfigFormat::kToml) {
    return apply_mcp_entries_toml(document.text, location.top_level_key, entries);
  }
  // Blank JSONC has no object to splice into, so it falls through to the full dump below.
  if (location.format == ConfigFormat::kJsonc && !is_blank(document.text)) {
    return splice_jsonc_member(document.text, location.top_level_key, entries);
  }
  return root.dump(2, ' ', false, FreeJson::error_handler_t::replace) + "\n";
}

}  // namespace

Result<ClientConfigLocation> client_config_location(std::string_view client_id, const fs::path& home,
                                                    const fs::path& app_data) {
  for (const auto& row : kClients) {
    if (row.id != client_id) continue;
    const fs::path base = row.base == Base::kHome      ? home
                          : row.base == Base::kAppData ? app_data
                                                       : app_data / "Code";
    return ClientConfigLocation{base / row.relative, std::string(row.key), row.format};
  }
  return fail(std::string(kUnsupportedAiClient));
}

Result<ClientConfigDocument> read_client_config(const ClientConfigLocation& location) {
  ConfigFileSystem& files = system_config_files();
  ClientConfigDocument document;
  int fd = -1;
  if (const int error = files.open_for_reading(location.path, fd); error != 0) {
    // Only a missing file counts as empty. Another error, such as denied permission, must fail, or
    // the caller would take the file for empty and write over it.
    if (error == ENOENT) return document;
    return fail(read_error_text(error));
  }
  const int read_error = files.read_all(fd, document.text);
  files.close(fd);
  if (read_error != 0) return fail(read_error_text(read_error));
  if (!is_valid_utf8(document.text)) return fail("stream did not contain valid UTF-8");
  // Set before the blank check, so a blank file still gets a backup although its root is empty.
  document.existed = true;
  if (is_blank(document.text)) return document;
  auto root = parse_root(location, document.text);
  if (!root) return fail(std::move(root.error()));
  if (!root->is_object()) {
    return fail("設定ファイル (" + path_text(location.path) + ") のトップレベルがオブジェクトではありません");
  }
  document.root = std::move(*root);
  return document;
}

Result<McpConfigApplyResult> apply_mcp_config_request(const ClientConfigLocation& location, const FreeJson& request) {
  if (!request.is_object() || !request.contains("clientId") || !request["clientId"].is_string()) {
    return fail(std::string(kClientIdRequired));
  }
  if (!request.contains("entries") || !request["entries"].is_object()) return fail(std::string(kEntriesInvalid));
  const FreeJson& requested = request["entries"];
  for (const auto& [slug, entry] : requested.items()) {
    if (slug.empty()) return fail(std::string(kEmptyMcpSlug));
    if (!is_mcp_entry(entry)) return fail(std::string(kMcpEntryInvalid) + slug);
  }
  // A set, so a slug listed twice is erased and counted once; elements that aren't strings are
  // passed over.
  std::set<std::string> remove_slugs;
  if (request.contains("removeSlugs") && request["removeSlugs"].is_array()) {
    for (const auto& slug : request["removeSlugs"]) {
      if (slug.is_string()) remove_slugs.insert(slug.get<std::string>());
    }
  }

  auto document = read_client_config(location);
  if (!document) return fail(std::move(document.error()));
  FreeJson root = document->root;
  const auto current = root.find(location.top_level_key);
  // A top-level key holding something other than an object counts as empty, and its value is
  // replaced by the merged entries.
  FreeJson entries = current != root.end() && current->is_object() ? *current : FreeJson::object();

  McpConfigApplyResult result;
  // Removal runs before insertion, so a slug in both lists ends up present and counts as removed
  // and added, not replaced. With {a, b} in the file, removing a and requesting a and c gives
  // removed 1, replaced 0, added 2. A slug that isn't there erases nothing and adds 0.
  for (const auto& slug : remove_slugs) result.removed += entries.erase(slug);
  for (const auto& [slug, entry] : requested.items()) {
    if (entries.contains(slug)) ++result.replaced;
    entries[slug] = entry;
  }
  result.added = requested.size() - result.replaced;
  root[location.top_level_key] = entries;

  std::error_code folder_error;
  fs::create_directories(location.path.parent_path(), folder_error);
  if (folder_error) return fail(config_write_error_text(folder_error.value()));
  // The backup precedes the write, so the earlier content is kept before the file is replaced. A
  // new file has nothing to keep and leaves backup_path empty.
  if (document->existed) {
    auto backup = backup_config_file(location.path);
    if (!backup) return fail(std::move(backup.error()));
    result.backup_path = path_text(*backup);
  }
  auto text = new_text(location, *document, root, entries);
  if (!text) return fail(std::move(text.error()));
  if (auto written = write_file_atomically(location.path, *text); !written) return fail(std::move(written.error()));
  result.path = path_text(location.path);
  return result;
}

// Makes the table under `key` match `entries`, editing only what differs. `entries` must be
// complete, because a slug missing from it is deleted from the text.
Result<std::string> apply_mcp_entries_toml(std::string_view text, std::string_view key, const FreeJson& entries) {
  auto document = toml::Document::parse(text);
  if (!document) return fail("TOMLの解析に失敗しました: " + document.error());
  toml::Table& root = document->root();
  const toml::Item* present = root.get(key);
  if (present == nullptr || present->as_table() == nullptr) {
    // No "[key]" line of its own while it holds only the entries' tables.
    root.insert(key, toml::Item(toml::Table::implicit_table()));
  }
  // Looked up again because the insert above may have put a new item under the key.
  toml::Item* item = root.get(key);
  toml::Table* table = item ? item->as_table() : nullptr;
  if (table == nullptr) return fail(std::string(key) + " の表を作れませんでした");

  // Names are collected first, as removing inside the loop would change the list being walked.
  std::vector<std::string> dropped;
  for (const auto& entry : table->entries()) {
    if (!entries.contains(entry.key)) dropped.push_back(entry.key);
  }
  for (const auto& slug : dropped) table->remove(slug);

  for (const auto& [slug, value] : entries.items()) {
    const toml::Item* old = table->get(slug);
    // Compared as JSON, so spacing or quoting alone doesn't cause a rewrite. Skipping also comes
    // before the object check, which lets an unchanged member that isn't a table stay.
    if (old != nullptr && toml_item_to_json(old) == value) continue;
    if (!value.is_object()) return fail(std::string(kMcpEntryInvalid) + slug);
    toml::Table written;
    for (const auto& [name, member] : value.items()) {
      // TOML has no null, so such a member is left out.
      if (member.is_null()) continue;
      auto converted = json_to_toml_value(member);
      if (!converted) return fail(std::move(converted.error()));
      written.insert(name, toml::Item(std::move(*converted)));
    }
    // Comments and position are copied before the insert below, which replaces the item `old`
    // points to.
    if (const toml::Table* old_table = old ? old->as_table() : nullptr) {
      written.decor() = old_table->decor();
      written.set_position(old_table->position());
    }
    table->insert(slug, toml::Item(std::move(written)));
  }
  return document->render();
}

}  // namespace nuvari
