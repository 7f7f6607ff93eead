#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "application/device_sync/telemetry_types.h"
#include "application/tool_config/ownership.h"
#include "support/result.h"
#include "support/toml/toml_document.h"

// The settings files of Claude Code, Codex and Gemini CLI opened as documents that the telemetry
// writer and its revert see through setting keys and JSON values. Codex's TOML keeps its layout;
// the JSON files are written back whole, pretty-printed with sorted keys.
namespace nuvari {

inline constexpr std::string_view kToolConfigUnreadable = "設定ファイルを読めませんでした";
inline constexpr std::string_view kCodexConfigNotToml =
    "~/.codex/config.toml を TOML として読めませんでした";
inline constexpr std::string_view kClaudeSettingsNotJson =
    "~/.claude/settings.json を JSON として読めませんでした";
inline constexpr std::string_view kGeminiSettingsNotJson =
    "~/.gemini/settings.json を JSON として読めませんでした（コメントを含む設定には書き込みません）";
inline constexpr std::string_view kClaudeEnvNotObject = "settings.json の env がオブジェクトではありません";

// Opens the tool's settings file (a missing file is an empty document) as the document of its kind.
Result<std::unique_ptr<ToolConfigAccessor>> read_tool_config_file(ToolId tool,
                                                                   const std::filesystem::path& path);

// Claude Code's settings.json: keys are names of environment variables inside "env".
class ClaudeEnvDocument final : public ToolConfigAccessor {
 public:
  explicit ClaudeEnvDocument(FreeJson root) : root_(std::move(root)) {}
  std::optional<FreeJson> get(std::string_view key) const override;
  Result<void> set(std::string_view key, const FreeJson& value) override;
  bool remove(std::string_view key) override;
  std::vector<std::pair<std::string, FreeJson>> endpoint_entries() const override;
  void drop_conflicting_endpoints(const DesiredSettings& desired) override;
  Result<std::string> render() const override;

 private:
  FreeJson root_;
};

// Gemini CLI's settings.json: keys are dotted paths into nested objects.
class GeminiJsonDocument final : public ToolConfigAccessor {
 public:
  explicit GeminiJsonDocument(FreeJson root) : root_(std::move(root)) {}
  std::optional<FreeJson> get(std::string_view key) const override;
  Result<void> set(std::string_view key, const FreeJson& value) override;
  bool remove(std::string_view key) override;
  std::vector<std::pair<std::string, FreeJson>> endpoint_entries() const override;
  void drop_conflicting_endpoints(const DesiredSettings& desired) override;
  Result<std::string> render() const override;

 private:
  FreeJson root_;
};

// Codex's config.toml: keys are dotted paths of TOML keys; untouched parts keep their bytes.
class CodexTomlDocument final : public ToolConfigAccessor {
 public:
  explicit CodexTomlDocument(toml::Document document) : document_(std::move(document)) {}
  std::optional<FreeJson> get(std::string_view key) const override;
  Result<void> set(std::string_view key, const FreeJson& value) override;
  bool remove(std::string_view key) override;
  std::vector<std::pair<std::string, FreeJson>> endpoint_entries() const override;
  void drop_conflicting_endpoints(const DesiredSettings& desired) override;
  Result<std::string> render() const override;

 private:
  toml::Document document_;
};

// A setting key split at every "." (two dots in a row give an empty segment).
std::vector<std::string> split_setting_key(std::string_view key);

}  // namespace nuvari
