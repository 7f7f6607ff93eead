/*
 * Installs updates into a per-user folder that holds one subfolder per version and a `current`
 * link naming the one to start. find_per_user_installation recognises that layout from the running
 * executable, and install_update_package needs its result. The install verifies the package,
 * unpacks it under a hidden name, renames it to its version, switches the link and only then
 * deletes old versions. Until the link is switched, a start through `current` still gets the
 * previous version.
 */
#include "application/update_service/app_installation.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <string>

#include "application/update_service/archive_extraction.h"
#include "application/update_service/package_download.h"
#include "support/random.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCurrentLink = "current";

Result<void> install_failure(std::string_view detail) {
  return fail(std::string(kUpdateInstallFailed) + ": " + std::string(detail));
}

// Compares path text without touching the disk. Against /a/b, the path /a/b/c gives "c" and is
// inside; /a/b itself gives "." and /a/bc gives "../bc", and neither is.
bool is_inside(const fs::path& path, const fs::path& folder) {
  auto relative = path.lexically_relative(folder);
  return !relative.empty() && *relative.begin() != ".." && *relative.begin() != ".";
}

bool is_executable_file(const fs::path& path) {
  // lstat does not follow links, so a symbolic link fails the regular-file test even if its target
  // is executable.
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) &&
         (info.st_mode & S_IXUSR) != 0;
}

// A name beside `root`'s entries that no version takes: versions never start with a dot.
Result<fs::path> hidden_sibling(const fs::path& root, std::string_view prefix) {
  auto suffix = random_hex(8);
  if (!suffix) return fail(install_failure(suffix.error()).error());
  return root / (std::string(prefix) + *suffix);
}

// Points `current` at `version` through a new link renamed over the old one, so that a start at
// any moment finds one version or the other, whole.
Result<void> switch_current(const fs::path& root, const std::string& version) {
  auto link = hidden_sibling(root, ".current-");
  if (!link) return fail(link.error());
  // The link holds just the version name, which resolves relative to `root`.
  if (::symlink(version.c_str(), link->c_str()) != 0) return install_failure(std::strerror(errno));
  if (::rename(link->c_str(), (root / kCurrentLink).c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    const int error = errno;
    ::unlink(link->c_str());
    return install_failure(std::strerror(error));
  }
  return {};
}

// Removes the version folders of `root` that `keep` does not name. Hidden entries belong to an
// install in progress and `current` is the link; a folder that cannot be removed stays, since the
// update it follows has already succeeded.
void remove_other_versions(const fs::path& root, std::initializer_list<fs::path> keep) {
  std::error_code error;
  for (fs::directory_iterator entry(root, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path name = entry->path().filename();
    if (name.string().starts_with('.') || name == kCurrentLink) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    std::error_code ignored;
    // is_directory follows links, so the second test is what spares a link that points to a
    // folder.
    if (entry->is_directory(ignored) && !entry->is_symlink(ignored)) fs::remove_all(entry->path(), ignored);
  }
}

fs::path executable_through_current(const PerUserInstallation& installation) {
  return installation.root / kCurrentLink / installation.executable_in_version;
}

}  // namespace

fs::path per_user_app_root(const fs::path& agent_folder) { return agent_folder / "app"; }

bool runs_from_system_package(const fs::path& executable) {
  return is_inside(executable.lexically_normal(),
                   system_path(kSystemPackageFolder).lexically_normal());
}

bool automatic_updates_allowed(const std::optional<UpdaterSettings>& settings,
                               const fs::path& executable) {
  return settings.has_value() && !runs_from_system_package(executable);
}

std::optional<PerUserInstallation> find_per_user_installation(const fs::path& root,
                                                              const fs::path& executable) {
  std::error_code error;
  // The root is resolved but the executable is only normalised, so callers must pass an executable
  // path whose links are already resolved for the two to compare.
  const fs::path resolved_root = fs::canonical(root, error);
  if (error || !fs::is_symlink(root / kCurrentLink, error)) return std::nullopt;
  const fs::path relative = executable.lexically_normal().lexically_relative(resolved_root);
  if (relative.empty() || *relative.begin() == ".." || *relative.begin() == ".")
    return std::nullopt;
  auto part = relative.begin();
  const fs::path version_folder = *part++;
  // For root/1.2.0/bin/agent the version folder is 1.2.0 and the rest is bin/agent. A file
  // directly in the root has no second part and is rejected, as is anything under a hidden folder.
  if (part == relative.end() || version_folder.string().starts_with('.')) return std::nullopt;
  fs::path inside;
  for (; part != relative.end(); ++part) inside /= *part;
  return PerUserInstallation{resolved_root, version_folder, inside};
}

fs::path launch_path(const fs::path& root, const fs::path& executable) {
  auto installation = find_per_user_installation(root, executable);
  return installation ? executable_through_current(*installation) : executable;
}

Result<fs::path> install_update_package(const PerUserInstallation& installation, int package_fd,
                                        const UpdateManifest& manifest,
                                        const MinisignPublicKey& key) {
  // Comes before any change on disk, so a package that fails leaves the installation as it was.
  if (auto verified = verify_package_file(package_fd, manifest, key); !verified)
    return fail(verified.error());
  const fs::path& root = installation.root;
  const std::string& version = manifest.version_text;
  std::error_code error;
  const fs::path previous = fs::read_symlink(root / kCurrentLink, error);
  // Guards the removal of `target` below, which would otherwise delete the version that `current`
  // names. An unreadable link leaves `previous` empty, and the install goes on.
  if (previous == fs::path(version)) {
    return fail(install_failure("version " + version + " is already current").error());
  }
  // Unpacking inside `root` keeps the later rename within one folder, and the leading dot keeps
  // remove_other_versions away from it.
  auto made = hidden_sibling(root, ".incoming-");
  if (!made) return fail(made.error());
  const fs::path incoming = *made;
  if (auto extracted = extract_application_archive(package_fd, incoming); !extracted)
    return fail(extracted.error());
  auto discard_incoming = [&] { fs::remove_all(incoming, error); };
  // The new version must have its executable at the same relative path as the running one, since
  // the launch path changes only in what `current` names.
  if (!is_executable_file(incoming / installation.executable_in_version)) {
    discard_incoming();
    return fail(std::string(kPackageWithoutExecutable));
  }
  // A folder of this version that `current` does not name is what an earlier attempt left.
  const fs::path target = root / version;
  // rename cannot replace a folder that still has entries, so the target is cleared first.
  fs::remove_all(target, error);
  if (::rename(incoming.c_str(), target.c_str()) != 0) {
    const int rename_error = errno;
    discard_incoming();
    return fail(install_failure(std::strerror(rename_error)).error());
  }
  if (auto switched = switch_current(root, version); !switched) {
    // The link was not switched, so the new folder is unused and can go.
    fs::remove_all(target, error);
    return fail(switched.error());
  }
  // The running version can differ from `previous` when an earlier update was installed without a
  // restart: running 1.0 with `current` at 1.1, installing 1.2 keeps all three.
  remove_other_versions(root, {version, previous, installation.running_version});
  return executable_through_current(installation);
}

}  // namespace nuvari
