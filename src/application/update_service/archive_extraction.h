#pragma once

#include <filesystem>
#include <string_view>

#include "support/result.h"

// Unpacking an update package (a .tar.gz of the application folder) without letting any entry
// reach outside the new folder.
namespace nuvari {

inline constexpr std::string_view kArchiveUnreadable = "更新パッケージを展開できません";
inline constexpr std::string_view kArchiveEntryUnsafe = "更新パッケージに安全でない項目があります";

// Creates `destination` (which must not exist yet, its parent must) owner-only and unpacks the
// archive open at `archive_fd` into it: folders, regular files (owner-only, executable when the
// entry is), symbolic links whose target stays inside, and hard links to earlier entries. An
// absolute path, a ".." component, a link target that leaves the folder, a device, a pipe or a
// socket refuses the whole archive. On any failure `destination` is removed again.
Result<void> extract_application_archive(int archive_fd, const std::filesystem::path& destination);

}  // namespace nuvari
