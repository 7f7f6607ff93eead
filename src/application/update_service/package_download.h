#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "application/update_service/minisign.h"
#include "application/update_service/update_manifest.h"
#include "platform/http_client.h"
#include "support/result.h"

// The download of an offered update's package into the agent's cache folder, verified against its
// signature before it is handed on.
namespace nuvari {

inline constexpr std::string_view kPackageDownloadFailed = "更新パッケージを取得できませんでした";
inline constexpr std::string_view kPackageTooLarge = "更新パッケージが大きすぎます";

// No package of ours comes near the size cap; the stall time-out ends a download that has stopped
// moving, so that the page's update run ends instead of waiting for ever.
struct PackageDownloadLimits {
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds stall_timeout = std::chrono::seconds(30);
};

// What the download reports while it runs: the announced length (none when the server announced
// none), then the length of each chunk received, then the end of a verified download.
struct DownloadObserver {
  std::function<void(std::optional<std::uint64_t> content_length)> started;
  std::function<void(std::size_t chunk_length)> progress;
  std::function<void()> finished;
};

// Streams the package into a new owner-only file in `folder` (created owner-only when missing)
// and checks its signature with `key` and the trusted comment of the offered version. Answers
// the file; on any failure no file is left behind.
Result<std::filesystem::path> download_update_package(const HttpClient& http,
                                                      const UpdateManifest& manifest,
                                                      const MinisignPublicKey& key,
                                                      const std::filesystem::path& folder,
                                                      const DownloadObserver& observer,
                                                      const PackageDownloadLimits& limits = {});

// Removes the package files that an earlier run left in `folder`: a run that restarted into its
// update, or ended without its cleanup, keeps none past its end.
void remove_leftover_packages(const std::filesystem::path& folder);

// Checks the signature of the package file open at `fd`, read from its start.
Result<void> verify_package_file(int fd, const UpdateManifest& manifest,
                                 const MinisignPublicKey& key);

}  // namespace nuvari
