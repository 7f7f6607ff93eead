#include "application/tool_config/telemetry_documents.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "application/tool_config/config_file_writer.h"
#include "support/json_node.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// The file's text; a missing file reads as empty. Anything else unreadable (no permission, a
// folder in its place, text that is not UTF-8) gives none.
std::optional<std::string> read_settings_text(const fs::path& path) {
  ConfigFileSystem& files = system_config_files();
  int fd = -1;
  if (const int error = files.open_for_reading(path, fd); error != 0) {
    if (error == ENOENT) return std::string();
    return std::nullopt;
  }
  std::string text;
  const int error = files.read_all(fd, text);
  (void)files.close(fd);
  if (error != 0 || !is_valid_utf8(text)) return std::nullopt;
  return text;
}

// A settings file that must hold one JSON object; comments and trailing commas are refused.
std::optional<FreeJson> parse_settings_object(std::string_view text) {
  if (is_blank(text)) return FreeJson::object();
  auto node = parse_json_node(text);
  if (!node || node->kind() != JsonNode::Kind::kObject) return std::nullopt;
  return to_free_json(*node);
}

}  // namespace

std::vector<std::string> split_setting_key(std::string_view key) {
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (true) {
    const auto dot = key.find('.', start);
    segments.emplace_back(key.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return segments;
    start = dot + 1;
  }
}

Result<std::unique_ptr<ToolConfigAccessor>> read_tool_config_file(ToolId tool, const fs::path& path) {
  const auto text = read_settings_text(path);
  if (!text) return fail(std::string(kToolConfigUnreadable));
  if (tool == ToolId::kCodex) {
    auto document = toml::Document::parse(*text);
    if (!document) return fail(std::string(kCodexConfigNotToml));
    return std::make_unique<CodexTomlDocument>(std::move(*document));
  }
  auto root = parse_settings_object(*text);
  if (tool == ToolId::kClaudeCode) {
    if (!root) return fail(std::string(kClaudeSettingsNotJson));
    return std::make_unique<ClaudeEnvDocument>(std::move(*root));
  }
  if (!root) return fail(std::string(kGeminiSettingsNotJson));
  return std::make_unique<GeminiJsonDocument>(std::move(*root));
}

}  // namespace nuvari
