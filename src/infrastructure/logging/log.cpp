/*
 * Builds log lines as JSON or plain text and appends them to size-limited files in the log
 * directory. Both writers finish the whole line first and pass it to append_log_with_rotation,
 * which checks the size, shifts the numbered generations if needed and only then appends. The
 * writers swallow results and exceptions, whereas the append itself reports its failure.
 */
#include "infrastructure/logging/log.h"

#include <unistd.h>

#include <system_error>

#include "support/time.h"

namespace nuvari {
namespace {

std::filesystem::path generation(const std::filesystem::path& file, int number) {
  return std::filesystem::path(file.string() + "." + std::to_string(number));
}

// Shifts P.4 → P.5 … P.1 → P.2, then P → P.1; the former P.5 is lost. Every step may fail alone.
void rotate(const std::filesystem::path& file) {
  std::error_code ignored;
  // Runs from the highest number down so that each target has already moved on: 4 goes to 5, then
  // 3 to 4. Counting up would carry P.1 over all the older files.
  for (int number = kLogGenerations - 1; number >= 1; --number) {
    const auto older = generation(file, number);
    if (std::filesystem::exists(older, ignored)) {
      std::filesystem::rename(older, generation(file, number + 1), ignored);
    }
  }
  std::filesystem::rename(file, generation(file, 1), ignored);
}

}  // namespace

Result<std::filesystem::path> resolve_log_directory(const Folders& folders) {
  auto folder = agent_folder(folders);
  if (!folder) return fail("log directoryを取得できません");
  return *folder / "logs";
}

std::filesystem::path log_directory_or_working_folder() {
  auto directory = resolve_log_directory(system_folders());
  // An empty path joined with a file name leaves the bare name, which resolves against the working
  // folder.
  return directory ? *directory : std::filesystem::path{};
}

Result<LogState> create_log_state(const std::filesystem::path& directory) {
  if (auto created = create_private_directories(directory); !created) return fail(created.error());
  return LogState{directory};
}

std::string format_app_log_line(std::string_view level, std::string_view message,
                                const std::optional<FreeJson>& context, std::uint32_t pid,
                                std::chrono::system_clock::time_point now) {
  // An absent context becomes a JSON null, so the key stays in the line.
  FreeJson line = {
      {"context", context.value_or(nullptr)},  {"level", std::string(level)},
      {"message", std::string(message)},       {"pid", pid},
      {"timestamp", format_db_timestamp(now)},
  };
  return write_json(line) + "\n";
}

void write_app_log(const LogState& state, std::string_view level, std::string_view message,
                   const std::optional<FreeJson>& context) {
  try {
    const auto line =
        format_app_log_line(level, message, context, static_cast<std::uint32_t>(::getpid()),
                            std::chrono::system_clock::now());
    (void)append_log_with_rotation(state.directory / kAppLogFileName, line);
  } catch (...) {
    // Logging never disturbs its caller, not even when memory runs out.
  }
}

void append_launcher_log(const std::filesystem::path& directory, std::string_view line) {
  try {
    (void)create_private_directories(directory);
    std::string text(line);
    text += '\n';
    (void)append_log_with_rotation(directory / kLauncherLogFileName, text);
  } catch (...) {
    // As above: a launcher line that cannot be written is dropped.
  }
}

Result<void> append_log_with_rotation(const std::filesystem::path& file, std::string_view bytes) {
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  // A missing file makes file_size set the error, so a first append skips rotation. The size is
  // taken before the append, so a line may carry the file past the limit.
  if (!error && size >= kLogRotationBytes) rotate(file);
  return append_to_file(file, bytes);
}

}  // namespace nuvari
