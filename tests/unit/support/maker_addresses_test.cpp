#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "support/app_identity.h"
#include "support/maker_addresses.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;

#ifdef NUVARI_TEST_HOOKS
// Each test runs in its own process, so the configuration read here is the one this test wrote.
TEST(MakerAddresses, AHooksBuildTakesThemFromTheTestConfiguration) {
  auto dir = fs::temp_directory_path() / ("nuvari-maker-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "config.json") << R"({"authBase": "https://login.nuvari.test",
      "organizationDomain": "orgs.nuvari.test", "cloudApiBase": "https://api.nuvari.test",
      "updateEndpoint": "https://updates.nuvari.test/latest.json", "updaterPublicKey": "a2V5"})";
  ::setenv("NUVARI_TEST_CONFIG", (dir / "config.json").c_str(), 1);
  EXPECT_EQ(auth_base(), "https://login.nuvari.test");
  EXPECT_EQ(organization_domain(), "orgs.nuvari.test");
  EXPECT_EQ(cloud_api_base(), "https://api.nuvari.test");
  EXPECT_EQ(update_endpoint(), "https://updates.nuvari.test/latest.json");
  EXPECT_EQ(updater_public_key(), "a2V5");
  fs::remove_all(dir);
}
#endif

TEST(MakerAddresses, WithoutOverridesTheBuildSettingsApply) {
  ::unsetenv("NUVARI_TEST_CONFIG");
  EXPECT_EQ(auth_base(), kAuthBase);
  EXPECT_EQ(organization_domain(), kOrganizationDomain);
  EXPECT_EQ(cloud_api_base(), kCloudApiBase);
  EXPECT_EQ(update_endpoint(), kUpdateEndpoint);
  EXPECT_EQ(updater_public_key(), kUpdaterPublicKey);
}

}  // namespace
}  // namespace nuvari
