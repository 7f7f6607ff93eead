#pragma once

#include <filesystem>
#include <optional>

#include "platform/folders.h"

namespace nuvari::testing {

// Folders fixed by the test: each one given, or all unknown (absent) to test that failure.
class FixedFolders final : public Folders {
 public:
  // Every folder below `root`: data/, config/, home/ and cache/; absent when `root` is.
  explicit FixedFolders(std::optional<std::filesystem::path> root)
      : local_app_data_(root ? std::optional(*root / "data") : std::nullopt),
        app_data_(root ? std::optional(*root / "config") : std::nullopt),
        profile_(root ? std::optional(*root / "home") : std::nullopt),
        cache_(root ? std::optional(*root / "cache") : std::nullopt) {}

  std::optional<std::filesystem::path> local_app_data() const override { return local_app_data_; }
  std::optional<std::filesystem::path> app_data() const override { return app_data_; }
  std::optional<std::filesystem::path> profile() const override { return profile_; }
  std::optional<std::filesystem::path> cache() const override { return cache_; }

 private:
  std::optional<std::filesystem::path> local_app_data_;
  std::optional<std::filesystem::path> app_data_;
  std::optional<std::filesystem::path> profile_;
  std::optional<std::filesystem::path> cache_;
};

}  // namespace nuvari::testing
