// Claude Code's and Gemini CLI's settings.json as telemetry documents.
#include "application/tool_config/telemetry_documents.h"

namespace nuvari {
namespace {

constexpr std::string_view kOtlpEndpoint = "OTEL_EXPORTER_OTLP_ENDPOINT";
constexpr std::string_view kOtlpLogsEndpoint = "OTEL_EXPORTER_OTLP_LOGS_ENDPOINT";
constexpr std::string_view kGeminiOtlpEndpoint = "telemetry.otlpEndpoint";
constexpr std::string_view kGeminiOutfile = "telemetry.outfile";

// Two-space pretty printing with sorted keys, non-ASCII as it is, and a final line feed.
Result<std::string> pretty_json_text(const FreeJson& root) {
  // The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing; any exception
  // that still comes becomes a failed result.
  try {
    return root.dump(2, ' ', false, FreeJson::error_handler_t::replace) + "\n";
  } catch (const std::exception& error) {
    return fail(error.what());
  }
}

// Absent keys are skipped and the rest keep the order of `keys`, which matters because callers
// report the first entry that meets their test.
std::vector<std::pair<std::string, FreeJson>> present_entries(const ToolConfigAccessor& document,
                                                              std::initializer_list<std::string_view> keys) {
  std::vector<std::pair<std::string, FreeJson>> entries;
  for (const auto key : keys) {
    if (auto value = document.get(key)) entries.emplace_back(std::string(key), std::move(*value));
  }
  return entries;
}

// The object holding the key's last segment, or null when a step is missing or not an object.
const FreeJson* parent_object(const FreeJson& root, const std::vector<std::string>& segments) {
  const FreeJson* object = &root;
  // Stops before the last segment: {"telemetry", "otlpEndpoint"} steps into telemetry only, and a
  // single segment yields the root itself. The result points into `root`, so it must not be kept
  // across a change to the document.
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const auto member = object->find(segments[i]);
    if (member == object->end() || !member->is_object()) return nullptr;
    object = &*member;
  }
  return object;
}

}  // namespace

// Keys are plain member names inside "env", not paths. An "env" that is no object reads as if the
// key were absent.
std::optional<FreeJson> ClaudeEnvDocument::get(std::string_view key) const {
  const auto env = root_.find("env");
  if (env == root_.end() || !env->is_object()) return std::nullopt;
  const auto value = env->find(std::string(key));
  if (value == env->end()) return std::nullopt;
  return *value;
}

Result<void> ClaudeEnvDocument::set(std::string_view key, const FreeJson& value) {
  if (!root_.contains("env")) root_["env"] = FreeJson::object();
  FreeJson& env = root_["env"];
  // An "env" of another type is the user's own content, so it is refused and left as it stands
  // rather than replaced.
  if (!env.is_object()) return fail(std::string(kClaudeEnvNotObject));
  env[std::string(key)] = value;
  return {};
}

bool ClaudeEnvDocument::remove(std::string_view key) {
  const auto env = root_.find("env");
  if (env == root_.end() || !env->is_object() || env->erase(std::string(key)) == 0) return false;
  // Removing the last variable takes "env" with it: {"env":{"A":"1"}} becomes {}. An "env" that
  // was empty beforehand stays, because the failed erase has already returned.
  if (env->empty()) root_.erase("env");
  return true;
}

std::vector<std::pair<std::string, FreeJson>> ClaudeEnvDocument::endpoint_entries() const {
  return present_entries(*this, {kOtlpEndpoint, kOtlpLogsEndpoint});
}

void ClaudeEnvDocument::drop_conflicting_endpoints(const DesiredSettings& desired) {
  const auto env = root_.find("env");
  if (env == root_.end() || !env->is_object()) return;
  // Only an endpoint the policy does not set is erased. If `desired` has just the logs endpoint,
  // the general one goes and the logs one is left for set() to update.
  for (const auto key : {kOtlpEndpoint, kOtlpLogsEndpoint}) {
    if (desired.count(std::string(key)) == 0) env->erase(std::string(key));
  }
  // Endpoints of the agent's earlier local collector only; anyone else's stay.
  for (const char* key : {"OTEL_EXPORTER_OTLP_METRICS_ENDPOINT", "OTEL_EXPORTER_OTLP_TRACES_ENDPOINT"}) {
    // A value that is no string cannot be recognised as the earlier collector's, so it stays.
    const auto value = env->find(key);
    if (value != env->end() && value->is_string() && is_legacy_local_endpoint(value->get<std::string>())) {
      env->erase(key);
    }
  }
}

Result<std::string> ClaudeEnvDocument::render() const { return pretty_json_text(root_); }

// The key is a path here: all segments but the last name nested objects, and the last one names
// the value.
std::optional<FreeJson> GeminiJsonDocument::get(std::string_view key) const {
  const auto segments = split_setting_key(key);
  const FreeJson* parent = parent_object(root_, segments);
  if (parent == nullptr) return std::nullopt;
  const auto value = parent->find(segments.back());
  if (value == parent->end()) return std::nullopt;
  return *value;
}

Result<void> GeminiJsonDocument::set(std::string_view key, const FreeJson& value) {
  const auto segments = split_setting_key(key);
  FreeJson* object = &root_;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    // Missing levels are created as objects, so the check below can fail only on a value that was
    // there before, and then no level has been added yet. A failed set() therefore leaves the
    // document unchanged.
    if (!object->contains(segments[i])) (*object)[segments[i]] = FreeJson::object();
    object = &(*object)[segments[i]];
    if (!object->is_object()) return fail(std::string(key) + " の途中にオブジェクトではない値があります");
  }
  (*object)[segments.back()] = value;
  return {};
}

bool GeminiJsonDocument::remove(std::string_view key) {
  const auto segments = split_setting_key(key);
  // Keeps the chain of objects for the clean-up below: walked[0] is the root, and walked[i] is the
  // member segments[i - 1] of walked[i - 1].
  std::vector<FreeJson*> walked{&root_};
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    const auto member = walked.back()->find(segments[i]);
    if (member == walked.back()->end() || !member->is_object()) return false;
    walked.push_back(&*member);
  }
  if (walked.back()->erase(segments.back()) == 0) return false;
  // Prunes objects left empty, from the deepest upwards, and stops at the first that still has
  // members. Removing telemetry.target from {"telemetry":{"target":"x"}} gives {}; the root itself
  // is never erased. Going upwards matters, since erasing a parent first would leave the deeper
  // pointers dangling.
  for (std::size_t i = walked.size() - 1; i > 0 && walked[i]->empty(); --i) {
    walked[i - 1]->erase(segments[i - 1]);
  }
  return true;
}

std::vector<std::pair<std::string, FreeJson>> GeminiJsonDocument::endpoint_entries() const {
  return present_entries(*this, {kGeminiOtlpEndpoint, "telemetry.target", kGeminiOutfile});
}

void GeminiJsonDocument::drop_conflicting_endpoints(const DesiredSettings& desired) {
  // The output file goes only when the policy sets an endpoint and no output file of its own;
  // otherwise a user's file setting is left alone.
  if (desired.count(std::string(kGeminiOtlpEndpoint)) > 0 && desired.count(std::string(kGeminiOutfile)) == 0) {
    remove(kGeminiOutfile);
  }
}

Result<std::string> GeminiJsonDocument::render() const { return pretty_json_text(root_); }

}  // namespace nuvari
