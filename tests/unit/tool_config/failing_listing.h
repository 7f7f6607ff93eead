#pragma once

#include <filesystem>

namespace nuvari::testing {

// While one lives, listing `folder` in this process fails part way, as on a failing disk or a
// network mount that went away: readdir gives the folder's first `entries` entries ("." and ".."
// included) and then fails with EIO. Other folders list as usual.
class FailingListing {
 public:
  FailingListing(const std::filesystem::path& folder, int entries);
  ~FailingListing();
  FailingListing(const FailingListing&) = delete;
  FailingListing& operator=(const FailingListing&) = delete;
};

}  // namespace nuvari::testing
