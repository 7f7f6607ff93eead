/*
 * Keeps an expiring token in a private JSON file and turns it into a one-line headers object on
 * standard output. The writing side replaces the file or, given no token, removes it. The reading
 * side finds the path, reads and strictly parses the file, then checks the expiry. The file is the
 * only state the two sides share, and a failed step while reading ends as {} instead of an error.
 */
#include "application/tool_config/copilot_token.h"

#include <cstdio>
#include <set>

#include "support/json_writer.h"
#include "support/time.h"

namespace nuvari {
namespace {

struct TokenFile {
  std::string token;
  std::string expires_at;
};

// The token file as a record: both members required strings, others ignored, a member named
// twice refused (the JSON library alone would keep the last one).
std::optional<TokenFile> parse_token_file(const std::string& text) {
  std::set<std::string> members;
  bool repeated = false;
  // Depth 1 means keys of the outermost object: {"token":"a","token":"b"} sets the flag, while a
  // "token" inside a nested object does not.
  const auto watch_members = [&](int depth, FreeJson::parse_event_t event, FreeJson& parsed) {
    if (depth == 1 && event == FreeJson::parse_event_t::key &&
        !members.insert(parsed.get<std::string>()).second) {
      repeated = true;
    }
    return true;
  };
  // With exceptions off (the false), malformed text comes back as a discarded value, which the
  // next line turns into "no token".
  const auto json = FreeJson::parse(text, watch_members, false);
  if (json.is_discarded() || repeated || !json.is_object()) return std::nullopt;
  const auto token = json.find("token");
  const auto expires_at = json.find("expiresAt");
  if (token == json.end() || !token->is_string() || expires_at == json.end() ||
      !expires_at->is_string()) {
    return std::nullopt;
  }
  return TokenFile{token->get<std::string>(), expires_at->get<std::string>()};
}

// The writer and the remover must agree on this name. It lies in the same folder:
// copilot-otlp-token.json gives copilot-otlp-token.json.tmp.
std::filesystem::path temporary_sibling(const std::filesystem::path& path) {
  return std::filesystem::path(path).replace_extension("json.tmp");
}

}  // namespace

Result<void> write_copilot_otlp_token_file(const std::filesystem::path& path,
                                           const std::optional<CopilotOtlpToken>& token) {
  if (!token) {
    remove_copilot_otlp_token_file(path);
    // Success whatever the removal did, since its errors are ignored.
    return {};
  }
  // A bare file name has no parent folder to create.
  if (path.has_parent_path()) {
    auto folder = create_private_directories(path.parent_path());
    if (!folder) return folder;
  }
  RecordJson file = RecordJson::object();
  file["token"] = token->token;
  file["expiresAt"] = format_db_timestamp(token->expires_at);
  return replace_private_file(path, temporary_sibling(path), write_json(file));
}

void remove_copilot_otlp_token_file(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  // A replacement cut short may have left this sibling behind, with a token in it.
  std::filesystem::remove(temporary_sibling(path), ignored);
}

std::optional<std::filesystem::path> copilot_otlp_token_path(const Folders& folders) {
  auto folder = agent_folder(folders);
  if (!folder) return std::nullopt;
  return *folder / kCopilotTokenFileName;
}

std::optional<std::string> read_valid_copilot_token(const std::filesystem::path& path,
                                                    std::chrono::system_clock::time_point now) {
  auto text = read_file(path);
  if (!text) return std::nullopt;
  auto file = parse_token_file(*text);
  if (!file || file->token.empty()) return std::nullopt;
  auto expiry = parse_rfc3339(file->expires_at);
  // A token that expires at exactly `now` is already refused.
  if (!expiry || !(now < *expiry)) return std::nullopt;
  return file->token;
}

std::string copilot_otlp_headers(const Folders& folders,
                                 std::chrono::system_clock::time_point now) {
  auto path = copilot_otlp_token_path(folders);
  if (!path) return "{}";
  auto token = read_valid_copilot_token(*path, now);
  if (!token) return "{}";
  return write_json(FreeJson{{"Authorization", "Bearer " + *token}});
}

void print_copilot_otlp_headers() {
  std::string line;
  // The reader still gets a line of valid JSON when a folder lookup, read or parse throws.
  try {
    line = copilot_otlp_headers(system_folders(), std::chrono::system_clock::now());
  } catch (...) {
    line = "{}";
  }
  line += '\n';
  // Copilot may have closed its end already; the mode still ends normally.
  (void)std::fwrite(line.data(), 1, line.size(), stdout);
  (void)std::fflush(stdout);
}

}  // namespace nuvari
