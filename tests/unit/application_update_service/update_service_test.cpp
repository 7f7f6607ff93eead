/*
 * Runs the update service end to end: check reads the manifest from a local HTTPS server, download
 * fetches and verifies the package, and install verifies it again, unpacks it beside the current
 * version and moves the "current" link. The steps must run in that order, because the update id
 * from check and the package id from download are passed on to the next one. The fixture gives
 * each test a new sandbox and server, while the signing key is shared by the suite. Failure tests
 * compare folder snapshots or listings to show that nothing was changed or left behind.
 */
#include "application/update_service/update_service.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/update_service/archive_extraction.h"
#include "fakes/https_fake_server.h"
#include "fakes/test_archive.h"
#include "fakes/update_signing_key.h"
#include "platform/testing/file_text.h"
#include "platform/testing/folder_snapshot.h"
#include "support/base64.h"

namespace nuvari {
namespace {

namespace fs = std::filesystem;
using testing::read_whole_file;
using testing::folder_snapshot;
using testing::FakeHttpsServer;
using testing::ScriptedReply;

constexpr const char* kEndpoint = "https://api.nuvari.test/desktop/updater/latest.json";
constexpr const char* kManifestPath = "/desktop/updater/latest.json";
constexpr const char* kPackagePath = "/packages/nuvari-0.5.0.tar.gz";
const std::string kPackageUrl = std::string("https://api.nuvari.test") + kPackagePath;

// A per-user installation of 0.4.21 in a sandbox, an update endpoint on a loopback HTTPS peer and
// a signing key made by the minisign tool for this run.
class UpdateServiceTest : public testing::HttpsPeerTest {
 protected:
  // One key serves the whole suite. It is a plain pointer so that it can be made here and deleted
  // in the matching teardown, not at static initialization.
  static void SetUpTestSuite() { key_ = new testing::UpdateSigningKey; }
  static void TearDownTestSuite() {
    delete key_;
    key_ = nullptr;
  }

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "nuvari-update-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    sandbox_ = pattern;
    app_root_ = sandbox_ / "data/com.nuvari.desktop.v2/app";
    fs::create_directories(app_root_ / "0.4.21");
    // The content "old" marks this version, so a test can tell whether it was touched and which
    // version the link leads to.
    std::ofstream(app_root_ / "0.4.21/nuvari_desktop_v2") << "old";
    fs::permissions(app_root_ / "0.4.21/nuvari_desktop_v2", fs::perms::owner_all);
    // A relative target, the same form install writes later, where the link must read as "0.5.0".
    fs::create_directory_symlink("0.4.21", app_root_ / "current");
    server_ = &start_server();
    http_ = client_for(*server_);
  }
  void TearDown() override { fs::remove_all(sandbox_); }

  fs::path download_folder() const { return sandbox_ / "cache/com.nuvari.desktop.v2/updates"; }

  // The running version sets just the folder the executable is taken from; the version compared
  // with the manifest stays 0.4.21. A test can thus run from 0.4.19 while 0.4.21 is current.
  std::unique_ptr<UpdateService> service(PackageDownloadLimits download_limits = {},
                                         const std::string& running_version = "0.4.21") {
    UpdateEnvironment environment;
    environment.http = http_;
    environment.settings = read_updater_settings(kEndpoint, key_->public_key_setting());
    EXPECT_TRUE(environment.settings.has_value());
    environment.current_version = "0.4.21";
    environment.download_folder = download_folder();
    // The lookup needs the "current" link, so a test that rebuilds the link must do so before it
    // calls this.
    environment.installation =
        find_per_user_installation(app_root_, app_root_ / running_version / "nuvari_desktop_v2");
    EXPECT_TRUE(environment.installation.has_value());
    environment.download_limits = download_limits;
    return std::make_unique<UpdateService>(std::move(environment));
  }

  // The package of `version` and its minisign signature file, signed with the run's key.
  static std::pair<std::string, std::string> signed_package(
      const std::string& version, std::vector<testing::TestArchiveEntry> entries) {
    // The signature covers the bytes and the version together, so it fits one manifest version
    // only.
    std::string package = testing::make_tar_gz(entries);
    std::string signature = key_->sign(package, version);
    return {std::move(package), std::move(signature)};
  }

  static std::string manifest(const std::string& version, const std::string& url,
                              const std::string& signature) {
    // The signature field holds the whole signature file in base64, as its line breaks are part of
    // the format.
    return nlohmann::json{
        {"version", version},
        {"notes", "fixes"},
        {"pub_date", "2026-12-01T00:00:00Z"},
        {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", encode_base64(signature)}}}}}}
        .dump();
  }

  // Serves 0.5.0 with `package` (signed as `signed_bytes` were).
  void offer(const std::string& package, const std::string& signature,
             ScriptedReply::Hold hold = ScriptedReply::Hold::kNone) {
    // Both replies are set together and the offered version is fixed at 0.5.0, so a package has to
    // be signed for that version to be accepted.
    server_->reply("GET", kManifestPath, {200, manifest("0.5.0", kPackageUrl, signature)});
    server_->reply("GET", kPackagePath, {200, package, "application/gzip", {}, hold});
  }

  // An update that a check must offer, and the outcome of its download.
  struct Fetched {
    std::uint32_t update_rid = 0;
    Result<std::uint32_t> package;
  };
  // An empty result means the check failed or offered nothing; a failed download is kept inside
  // the result instead. Tests can thus insist on the first step and still examine the error of the
  // second. The download gets no callbacks, which is allowed.
  static std::optional<Fetched> check_and_download(UpdateService& updater) {
    auto handle = updater.check({});
    if (!handle || !handle->has_value()) return std::nullopt;
    return Fetched{(*handle)->rid, updater.download((*handle)->rid, {})};
  }

  // The smallest package that installs: the executable at the top, plus a file in a subfolder to
  // show that the tree is kept.
  static std::vector<testing::TestArchiveEntry> new_version_entries() {
    return {{"./", AE_IFDIR, "", 0755},
            {"./nuvari_desktop_v2", AE_IFREG, "new", 0755},
            {"./sidecar/index.mjs", AE_IFREG, "runtime", 0644}};
  }

  static testing::UpdateSigningKey* key_;
  fs::path sandbox_;
  fs::path app_root_;
  FakeHttpsServer* server_ = nullptr;
  std::shared_ptr<HttpClient> http_;
};

testing::UpdateSigningKey* UpdateServiceTest::key_ = nullptr;

TEST_F(UpdateServiceTest, InstallsANewerVersionBesideTheCurrentOneAndMovesTheLink) {
  auto [package, signature] = signed_package("0.5.0", new_version_entries());
  offer(package, signature);
  auto updater = service();

  auto handle = updater->check({{"x-nuvari-profile", "organization"}});
  ASSERT_TRUE(handle) << handle.error();
  ASSERT_TRUE(handle->has_value());
  EXPECT_EQ((*handle)->offer.manifest.version_text, "0.5.0");
  EXPECT_EQ((*handle)->current_version, "0.4.21");
  // The first request is the manifest check, and it must carry the caller's header. The name is
  // sent in lower case and looked up in another case.
  EXPECT_EQ(server_->requests().at(0).header("X-Nuvari-Profile"), "organization");

  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  int finished = 0;
  // Three callbacks report the expected length, the size of each chunk and the end. The chunk
  // sizes must add up to the package size, and the end must be reported once.
  auto bytes = updater->download(
      (*handle)->rid, {[&](auto length) { announced = length; },
                       [&](std::size_t chunk) { received += chunk; }, [&] { ++finished; }});
  ASSERT_TRUE(bytes) << bytes.error();
  EXPECT_EQ(announced, package.size());
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(finished, 1);
  // The verified package waits on disk between download and install, in a single file that only
  // its owner may read or write.
  const auto downloads =
      std::vector<fs::directory_entry>(fs::directory_iterator(download_folder()), {});
  ASSERT_EQ(downloads.size(), 1u);
  struct stat info {};
  ASSERT_EQ(::stat(downloads[0].path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  auto executable = updater->install((*handle)->rid, *bytes);
  ASSERT_TRUE(executable) << executable.error();
  // The returned path runs through "current" and not through 0.5.0, so it names whichever version
  // the link points to.
  EXPECT_EQ(*executable, app_root_ / "current/nuvari_desktop_v2");
  EXPECT_EQ(fs::read_symlink(app_root_ / "current"), "0.5.0");
  EXPECT_EQ(read_whole_file(*executable), "new");
  EXPECT_EQ(read_whole_file(app_root_ / "current/sidecar/index.mjs"), "runtime");
  EXPECT_EQ(read_whole_file(app_root_ / "0.4.21/nuvari_desktop_v2"), "old")
      << "the previous version stays";
  EXPECT_TRUE(fs::is_empty(download_folder())) << "an installed package is not kept";
  EXPECT_EQ(folder_snapshot(app_root_).count("0.5.0/nuvari_desktop_v2"), 1u);
  // Names are relative to the app root, so a staging folder left there, such as .incoming-, would
  // start with a dot.
  for (const auto& [name, content] : folder_snapshot(app_root_))
    EXPECT_FALSE(name.starts_with('.')) << name;
}

TEST_F(UpdateServiceTest, AfterAnUpdateOnlyTheNewThePreviousAndTheRunningVersionsStay) {
  struct Case {
    const char* running;
    std::set<std::string> stay;
  };
  // The previous version is the one "current" pointed to before the install. In the first case it
  // is also the running one, so 0.4.19 and 0.4.20 go; in the second, 0.4.19 is running and 0.4.20
  // alone goes. A file that is no version and an .incoming- folder are not part of this cleanup.
  const Case cases[] = {
      {"0.4.21", {"0.4.21", "0.5.0", "current", "notes.txt", ".incoming-left"}},
      // Started from an older folder directly: that folder is in use.
      {"0.4.19", {"0.4.19", "0.4.21", "0.5.0", "current", "notes.txt", ".incoming-left"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.running);
    // Both cases share one sandbox, so the result of the first is undone: 0.5.0 is removed and the
    // link is set back to 0.4.21. In the first round there is no 0.5.0, and removing it does
    // nothing.
    fs::remove_all(app_root_ / "0.5.0");
    fs::remove(app_root_ / "current");
    fs::create_directory_symlink("0.4.21", app_root_ / "current");
    for (const char* older : {"0.4.19", "0.4.20"}) {
      fs::create_directories(app_root_ / older);
      std::ofstream(app_root_ / older / "nuvari_desktop_v2") << older;
    }
    std::ofstream(app_root_ / "notes.txt") << "not a version";
    fs::create_directories(app_root_ / ".incoming-left");
    auto [package, signature] = signed_package("0.5.0", new_version_entries());
    offer(package, signature);
    auto updater = service({}, c.running);
    auto fetched = check_and_download(*updater);
    ASSERT_TRUE(fetched);
    ASSERT_TRUE(fetched->package) << fetched->package.error();
    ASSERT_TRUE(updater->install(fetched->update_rid, *fetched->package));

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(app_root_)) names.insert(entry.path().filename());
    // Comparing the full set catches a folder that was wrongly kept as well as one wrongly
    // removed.
    EXPECT_EQ(names, c.stay);
    EXPECT_EQ(read_whole_file(app_root_ / "0.4.21/nuvari_desktop_v2"), "old");
  }
}

TEST_F(UpdateServiceTest, PackagesLeftByEarlierRunsAreRemovedAtTheAgentsStart) {
  // A folder and, further down, a link also carry the package prefix, to show that the name alone
  // is not enough: plain files with the prefix are removed and everything else stays.
  fs::create_directories(download_folder() / "update-package-folder");
  for (const char* name : {"update-package-a1b2c3", "update-package-zzzzzz", "notes.txt"})
    std::ofstream(download_folder() / name) << "left";
  fs::create_symlink(app_root_ / "0.4.21/nuvari_desktop_v2", download_folder() / "update-package-link");

  remove_leftover_packages(download_folder());

  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(download_folder())) names.insert(entry.path().filename());
  EXPECT_EQ(names, (std::set<std::string>{"notes.txt", "update-package-folder", "update-package-link"}));
  EXPECT_EQ(read_whole_file(app_root_ / "0.4.21/nuvari_desktop_v2"), "old") << "no link is followed";
  remove_leftover_packages(sandbox_ / "missing");  // a folder never made is no failure
}

TEST_F(UpdateServiceTest, ATamperedPackageChangesNothing) {
  auto [package, signature] = signed_package("0.5.0", new_version_entries());
  std::string tampered = package;
  // One flipped bit in the middle keeps the length the same, so a size check could not notice it.
  tampered[tampered.size() / 2] ^= 0x01;
  offer(tampered, signature);
  auto updater = service();
  const auto before = folder_snapshot(app_root_);

  auto fetched = check_and_download(*updater);
  ASSERT_TRUE(fetched);
  ASSERT_FALSE(fetched->package);
  EXPECT_EQ(fetched->package.error(), kMinisignSignatureMismatch);
  // The file is removed as soon as verification fails, so install never has it to work with.
  EXPECT_TRUE(fs::is_empty(download_folder()));
  EXPECT_EQ(folder_snapshot(app_root_), before);
}

TEST_F(UpdateServiceTest, APackageChangedAfterItsDownloadIsNotInstalled) {
  auto [package, signature] = signed_package("0.5.0", new_version_entries());
  offer(package, signature);
  auto updater = service();
  const auto before = folder_snapshot(app_root_);
  auto fetched = check_and_download(*updater);
  ASSERT_TRUE(fetched);
  ASSERT_TRUE(fetched->package) << fetched->package.error();
  const auto file = fs::directory_iterator(download_folder())->path();
  // The download has already been verified at this point. Appending to the stored file shows that
  // install checks the bytes it is about to unpack and does not rely on the earlier result.
  std::ofstream(file, std::ios::binary | std::ios::app) << "more";

  auto installed = updater->install(fetched->update_rid, *fetched->package);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kMinisignSignatureMismatch);
  // The refusal comes before anything is unpacked or the link is moved.
  EXPECT_EQ(folder_snapshot(app_root_), before);
}

TEST_F(UpdateServiceTest, OffersOnlyAStrictlyNewerVersion) {
  struct Case {
    ScriptedReply reply;
    bool offered;
  };
  // Signed for 0.5.0 yet used with other versions: check reads the version and leaves the
  // signature to download, so this one does not stand in the way.
  const auto signature = signed_package("0.5.0", new_version_entries()).second;
  // A 204 reply means there is no update and is not an error. 0.4.21-rc.1 comes before the running
  // 0.4.21 and is not offered, while 0.4.22-rc.1 comes after it and is.
  const Case cases[] = {
      {{204, ""}, false},
      {{200, manifest("0.4.21", kPackageUrl, signature)}, false},
      {{200, manifest("0.4.20", kPackageUrl, signature)}, false},
      {{200, manifest("0.4.21-rc.1", kPackageUrl, signature)}, false},
      {{200, manifest("0.4.22-rc.1", kPackageUrl, signature)}, true},
      {{200, manifest("1.0.0", kPackageUrl, signature)}, true},
  };
  auto updater = service();
  for (const auto& c : cases) {
    server_->reply("GET", kManifestPath, c.reply);
    auto handle = updater->check({});
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(handle->has_value(), c.offered) << c.reply.body;
  }
}

TEST_F(UpdateServiceTest, RefusesUnsafeOrBrokenManifests) {
  const auto signature = signed_package("0.5.0", new_version_entries()).second;
  struct Case {
    const char* what;
    ScriptedReply reply;
    std::vector<HttpHeader> headers;
    std::string_view error;
  };
  // The size case is one byte over 64 KiB. The two header cases use a 204 reply, which would
  // otherwise count as a successful check, so their error can come only from the headers: a line
  // break in the value, and a space in the name.
  const Case cases[] = {
      {"http package URL",
       {200, manifest("0.5.0", "http://api.nuvari.test/p.tar.gz", signature)},
       {},
       kUpdateUrlNotHttps},
      {"manifest over 64 KiB", {200, std::string(64 * 1024 + 1, ' ')}, {}, kUpdateCheckFailed},
      {"server error", {500, "{}"}, {}, kUpdateCheckFailed},
      {"not JSON", {200, "<html>"}, {}, kUpdateManifestInvalid},
      {"a header that would add a line",
       {204, ""},
       {{"x-nuvari-profile", "organization\r\nX-Evil: 1"}},
       kUpdateHeaderInvalid},
      {"a header name that is no token", {204, ""}, {{"x nuvari", "1"}}, kUpdateHeaderInvalid},
  };
  auto updater = service();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    server_->reply("GET", kManifestPath, c.reply);
    auto handle = updater->check(c.headers);
    ASSERT_FALSE(handle);
    EXPECT_TRUE(handle.error().starts_with(c.error)) << handle.error();
  }
}

TEST_F(UpdateServiceTest, AStalledOrOversizedDownloadEndsAndLeavesNoFile) {
  auto [package, signature] = signed_package("0.5.0", new_version_entries());
  struct Case {
    const char* what;
    ScriptedReply::Hold hold;
    PackageDownloadLimits limits;
    std::string_view error;
  };
  // Each limit is changed on its own, so a case cannot fail for the other's reason. Half a second
  // keeps the stall short, and the cap is one byte below the package size, the closest value that
  // must still be refused.
  PackageDownloadLimits stall_soon;
  stall_soon.stall_timeout = std::chrono::milliseconds(500);
  PackageDownloadLimits small_cap;
  small_cap.max_package_bytes = package.size() - 1;
  const Case cases[] = {
      {"stall", ScriptedReply::Hold::kAfterHead, stall_soon, "timed out"},
      {"over the size cap", ScriptedReply::Hold::kNone, small_cap, kPackageTooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(package, signature, c.hold);
    auto updater = service(c.limits);
    auto fetched = check_and_download(*updater);
    // The check itself succeeds in both cases; the failure belongs to the download.
    ASSERT_TRUE(fetched);
    ASSERT_FALSE(fetched->package);
    EXPECT_NE(fetched->package.error().find(c.error), std::string::npos) << fetched->package.error();
    EXPECT_TRUE(fs::is_empty(download_folder()));
  }
  server_->release();
}

TEST_F(UpdateServiceTest, WithoutAKeyNothingIsFetched) {
  UpdateEnvironment environment;
  environment.http = http_;
  // A blank key setting switches updates off. Check says so before it contacts the server, as the
  // empty request list shows.
  environment.settings = read_updater_settings(kEndpoint, " ");
  environment.current_version = "0.4.21";
  UpdateService updater(std::move(environment));
  auto handle = updater.check({});
  ASSERT_FALSE(handle);
  EXPECT_EQ(handle.error(), kUpdatesOff);
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(UpdateServiceTest, OnlyAPerUserInstallationIsUpdated) {
  auto [package, signature] = signed_package("0.5.0", new_version_entries());
  offer(package, signature);
  // Built like the fixture's service but with no installation set. Check and download still work;
  // install is the step that refuses.
  UpdateEnvironment environment;
  environment.http = http_;
  environment.settings = read_updater_settings(kEndpoint, key_->public_key_setting());
  environment.current_version = "0.4.21";
  environment.download_folder = download_folder();
  UpdateService updater(std::move(environment));
  auto handle = updater.check({});
  ASSERT_TRUE(handle && handle->has_value());
  auto bytes = updater.download((*handle)->rid, {});
  ASSERT_TRUE(bytes) << bytes.error();
  auto installed = updater.install((*handle)->rid, *bytes);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error(), kNotUpdatableInstallation);
}

TEST_F(UpdateServiceTest, ASignedButUnfitPackageIsNotSwitchedTo) {
  struct Case {
    const char* what;
    std::vector<testing::TestArchiveEntry> entries;
    std::string_view error;
  };
  // Both packages are correctly signed, so download accepts them and install has to refuse. In the
  // second the executable comes first and is fine, so the refusal is due to the later entry.
  const Case cases[] = {
      {"no executable", {{"./README", AE_IFREG, "no program"}}, kPackageWithoutExecutable},
      {"an entry above the folder",
       {{"./nuvari_desktop_v2", AE_IFREG, "new", 0755}, {"../evil", AE_IFREG, "x"}},
       kArchiveEntryUnsafe},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [package, signature] = signed_package("0.5.0", c.entries);
    offer(package, signature);
    auto updater = service();
    const auto before = folder_snapshot(app_root_);
    auto fetched = check_and_download(*updater);
    ASSERT_TRUE(fetched);
    ASSERT_TRUE(fetched->package) << fetched->package.error();
    auto installed = updater->install(fetched->update_rid, *fetched->package);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with(c.error)) << installed.error();
    EXPECT_EQ(folder_snapshot(app_root_), before);
    // The snapshot covers the app folder alone, so the folder above it is looked at separately.
    EXPECT_FALSE(fs::exists(sandbox_ / "data/com.nuvari.desktop.v2/evil"));
  }
}

}  // namespace
}  // namespace nuvari
