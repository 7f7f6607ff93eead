/*
 * Runs the real configuration writer against a prepared file for each listed client and checks
 * what it reports and what it leaves on disk. For one client the path is fixture, fixed request,
 * apply, then a fresh read of the file. The fixture, the request and the final check share the
 * slugs "add", "replace" and "remove" and the member "preserved", so they must change together.
 * The first failure ends the run, and the isolated variant wraps it all in a randomly named folder
 * that it deletes.
 */
#include "application/ai_client/ai_client_smoke.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <system_error>

#include "application/ai_client/client_config.h"
#include "application/tool_config/config_file_writer.h"
#include "support/random.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

// Each id must match a row of the client table in client_config.cpp exactly, or the whole run
// fails.
constexpr std::array<std::string_view, 8> kSmokeClients{"claude-desktop", "claude-code", "cursor", "windsurf",
                                                        "cline",          "vscode",      "zed",    "codex-cli"};
constexpr std::string_view kPreservedComment = "Nuvari smoke preserves this comment";

// Holds "replace" and "remove" but not "add", so the fixed request must report exactly one entry
// replaced, one removed and one added.
std::string fixture(const ClientConfigLocation& location) {
  const std::string& key = location.top_level_key;
  const std::string entries =
      R"({"replace": {"command": "old", "args": []}, "remove": {"command": "old", "args": []}})";
  switch (location.format) {
    case ConfigFormat::kJson:
      return "{\n  \"preserved\": true,\n  \"" + key + "\": " + entries + "\n}\n";
    case ConfigFormat::kJsonc:
      // The comment and the comma after the last member are not valid plain JSON, so this text can
      // only be read once stripped.
      return "{\n  // " + std::string(kPreservedComment) + "\n  \"preserved\": true,\n  \"" + key + "\": " + entries +
             ",\n}\n";
    case ConfigFormat::kToml:
      break;
  }
  return "preserved = true\n\n[" + key + ".replace]\ncommand = \"old\"\nargs = []\n\n[" + key +
         ".remove]\ncommand = \"old\"\nargs = []\n";
}

// In nlohmann's brace syntax a list of string-led pairs becomes an object and other lists an
// array: "args" is ["--mcp-proxy"], "removeSlugs" is ["remove"].
FreeJson smoke_request(std::string_view client_id) {
  return {{"clientId", client_id},
          {"entries",
           {{"add", {{"type", "http"}, {"url", "http://127.0.0.1:33420/mcp"}}},
            {"replace", {{"command", "nuvari"}, {"args", {"--mcp-proxy"}}}}}},
          {"removeSlugs", {"remove"}}};
}

Result<void> make_folders(const fs::path& folder) {
  std::error_code error;
  fs::create_directories(folder, error);
  if (error) return fail(config_write_error_text(error.value()));
  return {};
}

// Created or truncated in place: the fixture is what the writer is about to meet, not its output.
Result<void> write_fixture(const fs::path& path, std::string_view content) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(config_write_error_text(errno));
  // write may take only part of the content, so the loop drops what was taken and goes on with the
  // rest.
  while (!content.empty()) {
    const ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      // A write of zero bytes sets no errno, so it is reported as EIO; the value is saved before
      // close can overwrite it.
      const int error = written < 0 ? errno : EIO;
      ::close(fd);
      return fail(config_write_error_text(error));
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return fail(config_write_error_text(errno));
  return {};
}

// The checks against end() come first because the later ones dereference the iterators.
bool holds_expected_entries(const ClientConfigLocation& location, const ClientConfigDocument& document) {
  const auto preserved = document.root.find("preserved");
  const auto entries = document.root.find(location.top_level_key);
  return document.existed && preserved != document.root.end() && *preserved == true &&
         entries != document.root.end() && entries->is_object() && entries->contains("add") &&
         entries->contains("replace") && !entries->contains("remove") &&
         (location.format != ConfigFormat::kJsonc || document.text.find(kPreservedComment) != std::string::npos);
}

Result<void> verify_client(std::string_view client_id, const fs::path& home, const fs::path& app_data) {
  auto location = client_config_location(client_id, home, app_data);
  if (!location) return fail(std::move(location.error()));
  if (auto made = make_folders(location->path.parent_path()); !made) return made;
  if (auto written = write_fixture(location->path, fixture(*location)); !written) return written;
  auto applied = apply_mcp_config_request(*location, smoke_request(client_id));
  if (!applied) return fail(std::move(applied.error()));
  // The fixture existed before the request, so a missing backup path is a failure as well.
  if (!applied->backup_path || applied->removed != 1 || applied->replaced != 1 || applied->added != 1) {
    return fail(std::string(client_id) + " の更新件数が不正です");
  }
  auto again = client_config_location(client_id, home, app_data);
  if (!again) return fail(std::move(again.error()));
  auto document = read_client_config(*again);
  if (!document) return fail(std::move(document.error()));
  if (!holds_expected_entries(*again, *document)) return fail(std::string(client_id) + " の設定検証に失敗しました");
  return {};
}

fs::path temporary_folder() {
  const char* folder = std::getenv("TMPDIR");
  return folder != nullptr && *folder != '\0' ? fs::path(folder) : fs::path("/tmp");
}

}  // namespace

Result<FreeJson> run_ai_client_smoke(const fs::path& home, const fs::path& app_data) {
  FreeJson verified = FreeJson::array();
  for (const auto client_id : kSmokeClients) {
    if (auto checked = verify_client(client_id, home, app_data); !checked) return fail(std::move(checked.error()));
    verified.push_back(client_id);
  }
  return FreeJson{{"isolated", true}, {"verifiedClients", verified}, {"verifiedCount", verified.size()}};
}

Result<FreeJson> run_isolated_ai_client_smoke() {
  auto suffix = random_hex(16);
  if (!suffix) return fail(std::move(suffix.error()));
  const fs::path root = temporary_folder() / ("nuvari-ai-client-smoke-" + *suffix);
  if (auto made = make_folders(root / "home"); !made) return fail(std::move(made.error()));
  if (auto made = make_folders(root / "app-data"); !made) return fail(std::move(made.error()));
  auto report = run_ai_client_smoke(root / "home", root / "app-data");
  std::error_code removal;
  // Removal comes before the report is looked at, so the folder also goes after a failed check,
  // whose message then wins over a removal error.
  fs::remove_all(root, removal);
  if (!report) return report;
  if (removal) return fail(config_write_error_text(removal.value()));
  return report;
}

}  // namespace nuvari
