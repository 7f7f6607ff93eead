#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders.h"

namespace nuvari {

inline constexpr std::string_view kCopilotTokenFileName = "copilot-otlp-token.json";

// The file in which device sync leaves the current Copilot OTLP token: the agent's folder joined
// with copilot-otlp-token.json. Absent when the local application data folder is unknown.
std::optional<std::filesystem::path> copilot_otlp_token_path(const Folders& folders);

// The current Copilot OTLP token as device sync leaves it for Copilot's headers mode.
struct CopilotOtlpToken {
  std::string token;
  std::chrono::system_clock::time_point expires_at;
};

// Replaces the file at `path` by {"token","expiresAt"} (compact, the expiry as a database
// timestamp) through its temporary sibling (extension "json.tmp"), both owner-only in an owner-only
// folder created when missing; no backup. None removes the file instead. Fails with the first I/O
// error's text.
Result<void> write_copilot_otlp_token_file(const std::filesystem::path& path,
                                           const std::optional<CopilotOtlpToken>& token);

// Deletes the token file and its temporary sibling; every error (a missing file included) is
// ignored.
void remove_copilot_otlp_token_file(const std::filesystem::path& path);

// The token of the file {"token", "expiresAt"} when it is non-empty and `now` is strictly before
// its expiry; absent when the file is missing, malformed or expired. Never logs.
std::optional<std::string> read_valid_copilot_token(const std::filesystem::path& path,
                                                    std::chrono::system_clock::time_point now);

// The one line GitHub Copilot reads as its OTLP headers (without the line feed):
// {"Authorization":"Bearer …"}, or {} when there is no valid token.
std::string copilot_otlp_headers(const Folders& folders, std::chrono::system_clock::time_point now);

// The whole `--copilot-otlp-headers` mode: prints the line to standard output; never fails.
void print_copilot_otlp_headers();

}  // namespace nuvari
