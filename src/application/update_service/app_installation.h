#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "application/update_service/minisign.h"
#include "application/update_service/update_manifest.h"
#include "application/update_service/updater_settings.h"
#include "support/result.h"

// Where the agent is installed and how a per-user installation takes a new version.
//
// A per-user installation is the application folder unpacked under
// `$XDG_DATA_HOME/com.nuvari.desktop.v2/app/<version>/`, started through the link
// `app/current` -> `<version>`. An update unpacks the new version beside it and then moves
// `current`; the previous folder stays, so going back is one link away, and older ones are removed. The system package in
// /opt/nuvari belongs to the system's package manager and never updates itself.
namespace nuvari {

inline constexpr std::string_view kSystemPackageFolder = "/opt/nuvari";
inline constexpr std::string_view kNotUpdatableInstallation =
    "このインストールは自動で更新できません";
inline constexpr std::string_view kPackageWithoutExecutable =
    "更新パッケージにアプリの実行ファイルがありません";
inline constexpr std::string_view kUpdateInstallFailed = "更新をインストールできませんでした";

struct PerUserInstallation {
  // The `app` folder that holds the versions and the `current` link.
  std::filesystem::path root;
  // The version folder the running executable lies in ("0.4.21", say).
  std::filesystem::path running_version;
  // The executable's path inside a version folder ("nuvari_desktop_v2", say).
  std::filesystem::path executable_in_version;
};

// The `app` folder inside the agent's own folder.
std::filesystem::path per_user_app_root(const std::filesystem::path& agent_folder);

// Whether `executable` (links resolved) belongs to the system package.
bool runs_from_system_package(const std::filesystem::path& executable);

// Whether the page may run automatic updates: the updater has its settings and the agent does
// not run from the system package.
bool automatic_updates_allowed(const std::optional<UpdaterSettings>& settings,
                               const std::filesystem::path& executable);

// The per-user installation that `executable` (links resolved) runs from: it lies in a version
// folder of `root`, and `root/current` is a link. None otherwise.
std::optional<PerUserInstallation> find_per_user_installation(
    const std::filesystem::path& root, const std::filesystem::path& executable);

// The path to start the agent by: for a per-user copy the one through `current`, which an update
// moves, so that a start at log-on runs the updated version; otherwise `executable` itself.
std::filesystem::path launch_path(const std::filesystem::path& root,
                                  const std::filesystem::path& executable);

// Verifies the package open at `package_fd` once more, unpacks it into `root/<version>` and moves
// `current` to it in one rename. Answers the executable to start: `root/current/<executable>`.
// Before the switch every failure leaves the installation as it was.
Result<std::filesystem::path> install_update_package(const PerUserInstallation& installation,
                                                     int package_fd, const UpdateManifest& manifest,
                                                     const MinisignPublicKey& key);

}  // namespace nuvari
