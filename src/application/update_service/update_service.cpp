/*
 * Keeps the offered updates and downloaded packages of one agent run in a single table and carries
 * out the page's steps on them. A check stores an offer and answers its id, a download takes that
 * id and stores the package file under a second one, and an install needs both. The mutex guards
 * the table and the id counter only; network and installation work runs outside it on copies,
 * while the environment is read without a lock because it does not change after construction.
 */
#include "application/update_service/update_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/folders.h"

namespace nuvari {

std::shared_ptr<UpdateService> make_agent_update_service(std::string current_version) {
  UpdateEnvironment environment;
  environment.http = make_http_client();
  environment.settings = updater_settings();
  environment.current_version = std::move(current_version);
  const Folders& folders = system_folders();
  if (auto cache = agent_cache_folder(folders)) environment.download_folder = *cache / "updates";
  auto executable = running_executable_path();
  auto own_folder = agent_folder(folders);
  // Both paths are needed to recognise the installation. Without one the field stays unset: check
  // and download still work, but install refuses.
  if (executable && own_folder) {
    environment.installation =
        find_per_user_installation(per_user_app_root(*own_folder), *executable);
  }
  // Without a cache folder the path is still empty, and there is nothing to clean up.
  if (!environment.download_folder.empty()) remove_leftover_packages(environment.download_folder);
  return std::make_shared<UpdateService>(std::move(environment));
}

UpdateService::UpdateService(UpdateEnvironment environment)
    : environment_(std::move(environment)) {}

// Packages never installed are not kept past the agent's run.
UpdateService::~UpdateService() {
  for (const auto& [rid, resource] : resources_) {
    if (const auto* package = std::get_if<DownloadedPackage>(&resource))
      ::unlink(package->file.c_str());
  }
}

std::uint32_t UpdateService::add(Resource resource) {
  std::lock_guard lock(mutex_);
  // Both kinds of resource share one counter: after a first check answers 1, its download answers
  // 2, and passing 2 as an update id fails because the variant holds the other type.
  const std::uint32_t rid = next_rid_++;
  resources_.emplace(rid, std::move(resource));
  return rid;
}

// Answers a copy, so the caller can go on without the lock even if another thread closes the
// resource meanwhile.
std::optional<UpdateHandle> UpdateService::update(std::uint32_t rid) const {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(rid);
  if (found == resources_.end()) return std::nullopt;
  if (const auto* handle = std::get_if<UpdateHandle>(&found->second)) return *handle;
  return std::nullopt;
}

Result<std::optional<UpdateHandle>> UpdateService::check(const std::vector<HttpHeader>& headers) {
  if (!environment_.settings) return fail(std::string(kUpdatesOff));
  auto offered = check_for_update(*environment_.http, *environment_.settings, headers,
                                  environment_.current_version, environment_.check_limits);
  if (!offered) return fail(offered.error());
  if (!*offered) return std::optional<UpdateHandle>{};
  UpdateHandle handle{0, environment_.current_version, std::move(**offered)};
  // The table's copy is made before the id is known and keeps rid 0; lookups go by the map key, so
  // only the answered handle needs the real id.
  handle.rid = add(handle);
  return std::optional<UpdateHandle>{std::move(handle)};
}

Result<std::uint32_t> UpdateService::download(std::uint32_t update_rid,
                                              const DownloadObserver& observer) {
  if (!environment_.settings) return fail(std::string(kUpdatesOff));
  auto handle = update(update_rid);
  if (!handle) return fail(std::string(kNotAnUpdate));
  auto file = download_update_package(*environment_.http, handle->offer.manifest,
                                      environment_.settings->key, environment_.download_folder,
                                      observer, environment_.download_limits);
  if (!file) return fail(file.error());
  return add(DownloadedPackage{std::move(*file)});
}

Result<std::filesystem::path> UpdateService::install(std::uint32_t update_rid,
                                                     std::uint32_t package_rid) {
  if (!environment_.settings) return fail(std::string(kUpdatesOff));
  if (!environment_.installation) return fail(std::string(kNotUpdatableInstallation));
  auto handle = update(update_rid);
  if (!handle) return fail(std::string(kNotAnUpdate));
  std::filesystem::path file;
  {
    // The lock ends with this block: the mutex is not recursive, and the member close below takes
    // it again.
    std::lock_guard lock(mutex_);
    auto found = resources_.find(package_rid);
    const auto* package =
        found == resources_.end() ? nullptr : std::get_if<DownloadedPackage>(&found->second);
    if (package == nullptr) return fail(std::string(kNotADownload));
    file = package->file;
  }
  // O_NOFOLLOW makes the open fail if the file's last path component is a symbolic link, and
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(std::string(kUpdateInstallFailed) + ": " + std::strerror(errno));
  auto installed = install_update_package(*environment_.installation, fd, handle->offer.manifest,
                                          environment_.settings->key);
  ::close(fd);
  // Removes the file and its id only after success; a failed install keeps both, so the same
  // package id can be tried again.
  if (installed) close(package_rid);
  return installed;
}

void UpdateService::close(std::uint32_t rid) {
  std::lock_guard lock(mutex_);
  auto found = resources_.find(rid);
  if (found == resources_.end()) return;
  if (const auto* package = std::get_if<DownloadedPackage>(&found->second))
    ::unlink(package->file.c_str());
  resources_.erase(found);
}

}  // namespace nuvari
