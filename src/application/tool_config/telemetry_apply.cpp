#include "application/tool_config/telemetry_apply.h"

#include <chrono>
#include <optional>

#include "application/tool_config/config_file_writer.h"
#include "application/tool_config/otlp_endpoint.h"
#include "application/tool_config/ownership_store.h"
#include "application/tool_config/telemetry_documents.h"
#include "application/tool_config/telemetry_revert.h"
#include "platform/folders.h"
#include "support/time.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kNoToken = "端末のトークンがありません";
constexpr std::string_view kWriteFailed = "設定ファイルに書き込めませんでした";
constexpr std::string_view kClaudeManagedEnv = "Claude Code の管理設定に env があるため、書き込みませんでした";
constexpr std::string_view kGeminiSystemTelemetry = "Gemini CLI のシステム設定に telemetry があるため、書き込みませんでした";
constexpr std::string_view kNoGeminiPolicy = "方針に Gemini CLI の設定がありません";
constexpr std::string_view kResourceAttributes = "OTEL_RESOURCE_ATTRIBUTES";
constexpr std::string_view kCodexEndpoint = "otel.exporter.otlp-http.endpoint";
constexpr std::string_view kCodexHeaders = "otel.exporter.otlp-http.headers";
constexpr std::string_view kGeminiEndpoint = "telemetry.otlpEndpoint";
constexpr std::string_view kGeminiHeaders = "telemetry.otlpHeaders";
constexpr std::string_view kCodexAllowedKeys[] = {"otel.environment", "otel.log_user_prompt", kCodexEndpoint,
                                                  "otel.exporter.otlp-http.protocol", kCodexHeaders};
constexpr std::string_view kGeminiAllowedKeys[] = {"telemetry.enabled",     "telemetry.target",
                                                   kGeminiEndpoint,         "telemetry.otlpProtocol",
                                                   kGeminiHeaders,          "telemetry.logPrompts",
                                                   "telemetry.useCollector"};
constexpr GeminiCliVersion kGeminiMinimumVersion{0, 65, 0};

std::string endpoint_refused(std::string_view key) {
  return "方針の送信先（" + std::string(key) + "）が https の URL ではないため、書き込みませんでした";
}

std::string bearer(std::string_view token) { return "Bearer " + std::string(token); }

bool is_one_of(std::string_view key, const auto& keys) {
  for (const auto allowed : keys) {
    if (key == allowed) return true;
  }
  return false;
}

bool is_claude_telemetry_key(std::string_view key) {
  if (key == "CLAUDE_CODE_ENABLE_TELEMETRY") return true;
  if (key.size() <= 5 || key.substr(0, 5) != "OTEL_") return false;
  return key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_", 5) == std::string_view::npos;
}

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool is_allowed_endpoint_value(const FreeJson& value) {
  return value.is_string() && is_allowed_otlp_endpoint(value.get_ref<const std::string&>());
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string joined;
  for (const auto& item : items) {
    if (!joined.empty()) joined += separator;
    joined += item;
  }
  return joined;
}

std::string version_text(const GeminiCliVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

// The unreserved characters of RFC 3986 stay; every other byte is %XX.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (const unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                            c == '.' || c == '_' || c == '~';
    if (unreserved) {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 0x0F];
    }
  }
  return encoded;
}

FreeJson toml_scalar_json(const TomlScalar& scalar) {
  return std::visit([](const auto& value) { return FreeJson(value); }, scalar);
}

// A machine-wide file as JSON; a missing, unreadable or unparsable file counts as none.
std::optional<FreeJson> read_machine_settings(const fs::path& path, bool strip_comments) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto json = FreeJson::parse(strip_comments ? strip_json_comments(*text) : *text, nullptr, false);
  if (json.is_discarded()) return std::nullopt;
  return json;
}

bool is_non_empty_object(const FreeJson& value) { return value.is_object() && !value.empty(); }

bool claude_env_is_managed(const ToolLocations& locations) {
  const auto managed = read_machine_settings(locations.claude_managed_settings, false);
  if (!managed || !managed->is_object()) return false;
  const auto env = managed->find("env");
  return env != managed->end() && is_non_empty_object(*env);
}

bool gemini_telemetry_is_fixed(const ToolLocations& locations) {
  const auto system = read_machine_settings(locations.gemini_system_settings, true);
  if (!system || !system->is_object()) return false;
  const auto telemetry = system->find("telemetry");
  if (telemetry == system->end() || telemetry->is_null()) return false;
  return !telemetry->is_object() || !telemetry->empty();
}

bool is_existing_folder(const fs::path& path) {
  std::error_code error;
  return fs::is_directory(path, error);
}

// A step that ends the pass early with its report.
struct Refusal {
  ToolReportState state;
  std::optional<std::string> detail;
};

using SettingsOrRefusal = tl::expected<TelemetrySettings, Refusal>;

Refusal write_failed(std::string detail) { return {ToolReportState::kWriteFailed, std::move(detail)}; }

ToolReport make_report(ToolReportState state, std::optional<std::string> detail,
                       std::optional<std::string> foreign_endpoint = std::nullopt) {
  return {state, std::move(detail), std::move(foreign_endpoint),
          format_db_timestamp(std::chrono::system_clock::now())};
}

const std::string* token_for(const OtlpTokens& tokens, TokenSource source) {
  const auto found = tokens.find(source);
  return found == tokens.end() ? nullptr : &found->second;
}

SettingsOrRefusal claude_settings(const ToolLocations& locations, const DesktopPolicy& policy,
                                                   const OtlpTokens& tokens) {
  if (!is_existing_folder(locations.claude_dir)) return tl::unexpected(Refusal{ToolReportState::kNotDetected, {}});
  if (claude_env_is_managed(locations)) {
    return tl::unexpected(Refusal{ToolReportState::kBlockedByManagedSettings, std::string(kClaudeManagedEnv)});
  }
  const auto& claude = policy.tools.claude_code;
  const auto* token = token_for(tokens, claude.token_source);
  if (token == nullptr) return tl::unexpected(write_failed(std::string(kNoToken)));
  TelemetrySettings settings;
  for (const auto& [key, value] : claude.env) {
    if (!is_claude_telemetry_key(key)) {
      settings.rejected_keys.push_back(key);
      continue;
    }
    if (ends_with(key, "_ENDPOINT") && !is_allowed_otlp_endpoint(value)) {
      return tl::unexpected(write_failed(endpoint_refused(key)));
    }
    settings.desired[key] = value;
  }
  settings.desired["OTEL_EXPORTER_OTLP_HEADERS"] = "Authorization=" + bearer(*token);
  return settings;
}

SettingsOrRefusal codex_settings(const ToolLocations& locations, const DesktopPolicy& policy,
                                                  const OtlpTokens& tokens) {
  if (!is_existing_folder(locations.codex_dir)) return tl::unexpected(Refusal{ToolReportState::kNotDetected, {}});
  const auto& codex = policy.tools.codex;
  const auto* token = token_for(tokens, codex.token_source);
  if (token == nullptr) return tl::unexpected(write_failed(std::string(kNoToken)));
  auto settings = build_codex_otel_settings(codex.toml, *token);
  if (!settings) return tl::unexpected(write_failed(std::move(settings.error())));
  return std::move(*settings);
}

SettingsOrRefusal gemini_settings(const ToolLocations& locations, const DesktopPolicy& policy,
                                                   const OtlpTokens& tokens) {
  if (!is_existing_folder(locations.gemini_dir) && !locations.gemini_exe) {
    return tl::unexpected(Refusal{ToolReportState::kNotDetected, {}});
  }
  if (gemini_telemetry_is_fixed(locations)) {
    return tl::unexpected(Refusal{ToolReportState::kBlockedByManagedSettings, std::string(kGeminiSystemTelemetry)});
  }
  if (locations.gemini_version && is_gemini_cli_too_old(*locations.gemini_version)) {
    return tl::unexpected(Refusal{ToolReportState::kToolOutdated,
                                  "Gemini CLI " + version_text(*locations.gemini_version) +
                                      " は記録の設定を読めません。" + version_text(kGeminiMinimumVersion) +
                                      " 以上に更新してください"});
  }
  if (!policy.tools.gemini_cli) return tl::unexpected(write_failed(std::string(kNoGeminiPolicy)));
  const auto& gemini = *policy.tools.gemini_cli;
  const auto* token = token_for(tokens, gemini.token_source);
  if (token == nullptr) return tl::unexpected(write_failed(std::string(kNoToken)));
  TelemetrySettings settings;
  for (const auto& [key, value] : gemini.settings) {
    if (is_one_of(key, kGeminiAllowedKeys)) {
      settings.desired[key] = value;
    } else {
      settings.rejected_keys.push_back(key);
    }
  }
  const auto endpoint = settings.desired.find(std::string(kGeminiEndpoint));
  if (endpoint != settings.desired.end() && !is_allowed_endpoint_value(endpoint->second)) {
    return tl::unexpected(write_failed(endpoint_refused(kGeminiEndpoint)));
  }
  settings.desired[std::string(kGeminiHeaders)] = FreeJson{{"Authorization", bearer(*token)}};
  return settings;
}

SettingsOrRefusal tool_settings(ToolId tool, const ToolLocations& locations,
                                                 const DesktopPolicy& policy, const OtlpTokens& tokens) {
  switch (tool) {
    case ToolId::kClaudeCode:
      return claude_settings(locations, policy, tokens);
    case ToolId::kCodex:
      return codex_settings(locations, policy, tokens);
    case ToolId::kGeminiCli:
      break;
  }
  return gemini_settings(locations, policy, tokens);
}

// Reconciles the opened file with the desired settings, writes it when it changed and saves the
// marks. The failure's own text is not shown: the report says only that the write failed.
Result<ReconcileOutcome> write_tool_settings(sqlite::Connection& connection, ToolId tool, const fs::path& path,
                                             ToolConfigAccessor& document, const DesiredSettings& desired,
                                             const DesktopPolicy& policy) {
  auto ownership = load_tool_config_ownership(connection, tool);
  if (!ownership) return fail(std::move(ownership.error()));
  auto recorded = load_foreign_endpoint(connection, tool);
  if (!recorded) return fail(std::move(recorded.error()));
  auto outcome = reconcile_tool_config(document, tool, desired, *ownership, *recorded,
                                       policy.overwrite_foreign_endpoint, policy.on_user_edit);
  if (!outcome) return outcome;
  if (outcome->changed) {
    auto text = document.render();
    if (!text) return fail(std::move(text.error()));
    // The file now carries the device's token.
    auto written = write_config_file(path, *text, ConfigContent::kSecret);
    if (!written) return fail(std::move(written.error()));
  }
  auto saved = save_tool_config_ownership(connection, tool, outcome->ownership);
  if (!saved) return fail(std::move(saved.error()));
  if (outcome->record_foreign_endpoint) {
    auto recorded_now = save_foreign_endpoint(connection, tool, outcome->record_foreign_endpoint);
    if (!recorded_now) return fail(std::move(recorded_now.error()));
  }
  return outcome;
}

std::optional<std::string> report_detail(const std::optional<std::string>& detail,
                                         const std::vector<std::string>& rejected_keys) {
  if (rejected_keys.empty()) return detail;
  const auto note = "記録の設定ではないキーは書きませんでした（" + join(rejected_keys, ", ") + "）";
  if (!detail) return note;
  return *detail + "。" + note;
}

}  // namespace

DesktopPolicy merge_otel_resource_attributes(DesktopPolicy policy, std::string_view device_id,
                                             std::string_view app_version) {
  auto& env = policy.tools.claude_code.env;
  std::vector<std::string> entries;
  if (const auto current = env.find(std::string(kResourceAttributes)); current != env.end()) {
    std::string_view rest = current->second;
    while (true) {
      const auto comma = rest.find(',');
      const auto entry = trim_white_space(rest.substr(0, comma));
      const auto key = entry.substr(0, entry.find('='));
      if (!entry.empty() && key != "nuvari.device.id" && key != "nuvari.app.version") entries.emplace_back(entry);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  entries.push_back("nuvari.device.id=" + percent_encode(device_id));
  entries.push_back("nuvari.app.version=" + percent_encode(app_version));
  env[std::string(kResourceAttributes)] = join(entries, ",");
  return policy;
}

std::pair<DesiredSettings, DesiredSettings> split_codex_otel_keys(const DesiredSettings& values) {
  std::pair<DesiredSettings, DesiredSettings> split;
  for (const auto& [key, value] : values) (is_one_of(key, kCodexAllowedKeys) ? split.first : split.second)[key] = value;
  return split;
}

Result<TelemetrySettings> build_codex_otel_settings(const std::map<std::string, TomlScalar>& values,
                                                    std::string_view token) {
  DesiredSettings as_json;
  for (const auto& [key, scalar] : values) as_json[key] = toml_scalar_json(scalar);
  auto [allowed, rejected] = split_codex_otel_keys(as_json);
  const auto endpoint = allowed.find(std::string(kCodexEndpoint));
  if (endpoint != allowed.end() && !is_allowed_endpoint_value(endpoint->second)) {
    return fail(endpoint_refused(kCodexEndpoint));
  }
  allowed[std::string(kCodexHeaders)] = FreeJson{{"Authorization", bearer(token)}};
  TelemetrySettings settings{std::move(allowed), {}};
  for (const auto& entry : rejected) settings.rejected_keys.push_back(entry.first);
  return settings;
}

std::string strip_json_comments(std::string_view text) {
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out += c;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      const auto end = text.find('\n', i);
      if (end == std::string_view::npos) break;
      i = end - 1;
    } else if (c == '/' && i + 1 < text.size() && text[i + 1] == '*') {
      const auto end = text.find("*/", i + 2);
      if (end == std::string_view::npos) break;
      i = end + 1;
    } else {
      out += c;
    }
  }
  return out;
}

ToolReport apply_tool_telemetry_settings(sqlite::Connection& connection, const ToolLocations& locations, ToolId tool,
                                         const DesktopPolicy& policy, const OtlpTokens& tokens) {
  auto settings = tool_settings(tool, locations, policy, tokens);
  if (!settings) return make_report(settings.error().state, std::move(settings.error().detail));
  const auto path = telemetry_settings_file(locations, tool);
  auto document = read_tool_config_file(tool, path);
  if (!document) return make_report(ToolReportState::kWriteFailed, std::move(document.error()));
  auto outcome = write_tool_settings(connection, tool, path, **document, settings->desired, policy);
  if (!outcome) return make_report(ToolReportState::kWriteFailed, std::string(kWriteFailed));
  return make_report(outcome->state, report_detail(outcome->detail, settings->rejected_keys),
                     std::move(outcome->report_foreign_endpoint));
}

ToolReports apply_or_revert_tools(sqlite::Connection& connection, const ToolLocations& locations,
                                  const DesktopPolicy& policy, const OtlpTokens& tokens) {
  const std::pair<ToolId, bool> tools[] = {{ToolId::kClaudeCode, policy.enforced.claude_code},
                                           {ToolId::kCodex, policy.enforced.codex},
                                           {ToolId::kGeminiCli, policy.enforced.gemini_cli}};
  ToolReports reports;
  for (const auto& [tool, enforced] : tools) {
    if (enforced) {
      reports[tool] = apply_tool_telemetry_settings(connection, locations, tool, policy, tokens);
    } else {
      // A tool the policy no longer enforces loses what the agent wrote; its outcome is not reported.
      (void)revert_tool_telemetry_settings(connection, locations, tool);
    }
  }
  return reports;
}

}  // namespace nuvari
