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
