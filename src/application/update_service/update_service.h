#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "application/update_service/app_installation.h"
#include "application/update_service/package_download.h"
#include "application/update_service/update_check.h"
#include "application/update_service/updater_settings.h"
#include "platform/http_client.h"
#include "support/result.h"

// The agent's update service as the page drives it: check, download and install, each offered
// update and each downloaded package held under a resource id until it is used or closed.
// Thread-safe; every operation blocks (network and files) and belongs on the blocking pool.
namespace nuvari {

inline constexpr std::string_view kUpdatesOff = "このビルドでは自動更新が無効です";
inline constexpr std::string_view kNotAnUpdate = "この番号の更新はありません";
inline constexpr std::string_view kNotADownload = "この番号のダウンロード済みの更新はありません";

// What the service works with: none of it changes while the agent runs.
struct UpdateEnvironment {
  std::shared_ptr<const HttpClient> http;
  // None: updates are off and nothing is fetched.
  std::optional<UpdaterSettings> settings;
  std::string current_version;
  // Where downloads are kept until installed.
  std::filesystem::path download_folder;
  // None when the agent does not run from a per-user installation.
  std::optional<PerUserInstallation> installation;
  UpdateCheckLimits check_limits;
  PackageDownloadLimits download_limits;
};


// The offered update as check answers it.
struct UpdateHandle {
  std::uint32_t rid = 0;
  std::string current_version;
  OfferedUpdate offer;
};

class UpdateService {
 public:
  explicit UpdateService(UpdateEnvironment environment);
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // None when no newer version is offered.
  Result<std::optional<UpdateHandle>> check(const std::vector<HttpHeader>& headers);
  // The resource id of the downloaded, verified package.
  Result<std::uint32_t> download(std::uint32_t update_rid, const DownloadObserver& observer);
  // Installs the package and answers the executable that a restart starts.
  Result<std::filesystem::path> install(std::uint32_t update_rid, std::uint32_t package_rid);
  // Drops a resource; a downloaded package's file goes with it. Unknown ids are ignored.
  void close(std::uint32_t rid);

 private:
  struct DownloadedPackage {
    std::filesystem::path file;
  };
  using Resource = std::variant<UpdateHandle, DownloadedPackage>;

  std::uint32_t add(Resource resource);
  std::optional<UpdateHandle> update(std::uint32_t rid) const;

  UpdateEnvironment environment_;
  mutable std::mutex mutex_;
  std::uint32_t next_rid_ = 1;
  std::map<std::uint32_t, Resource> resources_;
};

// The running agent's service: the build's settings, the cache folder, the installation it runs
// from. Made once by the instance that holds the single-instance claim, so no other download is
// under way: it removes the packages that earlier runs left.
std::shared_ptr<UpdateService> make_agent_update_service(std::string current_version);

}  // namespace nuvari
