/*
 * Stores a manager URL in a temporary database, opens the manager page and compares the URL handed
 * to the opener.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "commands/tray/manager_page.h"
#include "infrastructure/sqlite/database.h"
#include "infrastructure/sqlite/settings.h"
#include "platform/testing/temp_folder.h"
#include "platform/url_opener.h"

namespace nuvari {
namespace {

// Stands in for the system's opener: it keeps each URL in order and reports success, so no browser
// starts.
struct RecordingOpener final : UrlOpener {
  Result<void> open(const std::string& url) override {
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;
};

// The console opens at the manager's base URL: the organisation path /t/{code} is not part of it.
TEST(ManagerPage, OpensTheStoredManagerUrlWithoutTheOrganizationPath) {
  testing::TempFolder folder;
  auto database = open_database(folder.path() / "desktop-v2.sqlite3");
  ASSERT_TRUE(database) << database.error();
  const std::pair<const char*, const char*> cases[] = {
      {"https://acme.orgs.nuvari.test/t/acme", "https://acme.orgs.nuvari.test"},
      {"https://mgr.example:8443/base/t/acme/", "https://mgr.example:8443/base"},
  };
  for (const auto& [stored, opened] : cases) {
    ASSERT_TRUE(set_setting(**database, "managerUrl", stored));
    // New for each case, so URLs of an earlier case cannot mix in.
    RecordingOpener opener;
    auto result = open_manager_page(**database, opener);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(opener.opened, std::vector<std::string>{opened}) << stored;
  }
}

}  // namespace
}  // namespace nuvari
