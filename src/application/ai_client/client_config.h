#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/json_writer.h"
#include "support/result.h"

// MCP server entries in the configuration files of the AI clients: where each client keeps them,
// and one request that adds, replaces and removes entries under the client's top-level key while
// keeping everything else in the file (a backup holds the previous content).
namespace nuvari {

inline constexpr std::string_view kUnsupportedAiClient = "現在のOSまたはAIクライアントはサポートされていません";
inline constexpr std::string_view kClientIdRequired = "clientIdが必要です";
inline constexpr std::string_view kEntriesInvalid = "entriesが不正です";
inline constexpr std::string_view kEmptyMcpSlug = "空のMCP slugは指定できません";
inline constexpr std::string_view kMcpEntryInvalid = "MCP entryが不正です: ";

enum class ConfigFormat { kJson, kJsonc, kToml };

struct ClientConfigLocation {
  std::filesystem::path path;
  std::string top_level_key;
  ConfigFormat format = ConfigFormat::kJson;
};

// The client's file under `home` or `app_data` (the user's configuration folder); the ids are
// matched exactly.
Result<ClientConfigLocation> client_config_location(std::string_view client_id, const std::filesystem::path& home,
                                                    const std::filesystem::path& app_data);

struct ClientConfigDocument {
  FreeJson root = FreeJson::object();  // the whole file
  bool existed = false;
  std::string text;  // as read
};

// A missing file is an empty object; an empty or blank one too.
Result<ClientConfigDocument> read_client_config(const ClientConfigLocation& location);

struct McpConfigApplyResult {
  std::string path;
  std::optional<std::string> backup_path;
  std::size_t added = 0;
  std::size_t replaced = 0;
  std::size_t removed = 0;
};

// `request`: {"clientId": string, "entries": {slug: entry}, "removeSlugs": [slug]}. An entry is
// {"type": "http", "url": "http://127.0.0.1:..." or "https://..."} or {"command": non-empty,
// "args": [strings]}, written exactly as given.
Result<McpConfigApplyResult> apply_mcp_config_request(const ClientConfigLocation& location, const FreeJson& request);

// The TOML text with one table per entry under `key` ("[key.slug]"): unchanged entries keep their
// bytes, a replaced one its comments and place, a new one goes after them, absent ones go.
Result<std::string> apply_mcp_entries_toml(std::string_view text, std::string_view key, const FreeJson& entries);

}  // namespace nuvari
