/*
 * Checks how the update manifest is read and when it counts as an offer. Text goes through the
 * reader, which picks the entry for linux-x86_64, decodes its signature and checks the URL and
 * version; the result is then compared with the running version. No signature is verified at this
 * stage.
 */
#include "application/update_service/update_manifest.h"

#include <gtest/gtest.h>

#include "support/base64.h"

namespace nuvari {
namespace {

// Shaped like a signature file but not a real signature; the reader has to hand back the decoded
// text unchanged.
const std::string kSignature = "untrusted comment: x\nRUQ=\ntrusted comment: y\nAA==\n";

// The arguments are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string manifest(const std::string& version, const std::string& platform, const std::string& url) {
  return R"({"version":")" + version + R"(","notes":"fixes","pub_date":"2026-12-01T00:00:00Z","platforms":{")" +
         platform + R"(":{"url":")" + url + R"(","signature":")" + encode_base64(kSignature) + R"("}}})";
}

TEST(UpdateManifestTest, ReadsThisPlatformsEntry) {
  auto read = read_update_manifest(manifest("0.5.0", "linux-x86_64", "https://assets.example/nuvari-0.5.0.tar.gz"));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->version_text, "0.5.0");
  EXPECT_EQ(read->package_url.href(), "https://assets.example/nuvari-0.5.0.tar.gz");
  EXPECT_EQ(read->signature_file, kSignature);
  EXPECT_EQ(read->notes, "fixes");
  EXPECT_TRUE(offers_newer_version(*read, "0.4.21"));
}

TEST(UpdateManifestTest, OffersOnlyAStrictlyNewerVersion) {
  struct Case {
    const char* offered;
    const char* running;
    bool newer;
  };
  // Parts compare as numbers: 0.4.9 is older than 0.4.21, though as text it would sort after it. A
  // pre-release comes before its release, and a running version that cannot be read means no
  // offer.
  for (const Case& c : {Case{"0.5.0", "0.4.21", true}, Case{"0.4.21", "0.4.21", false},
                        Case{"0.4.9", "0.4.21", false}, Case{"0.5.0-rc.1", "0.5.0", false},
                        Case{"0.5.0", "0.5.0-rc.1", true}, Case{"0.5.0", "not a version", false}}) {
    auto read = read_update_manifest(manifest(c.offered, "linux-x86_64", "https://h/p.tar.gz"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(offers_newer_version(*read, c.running), c.newer) << c.offered << " over " << c.running;
  }
}

TEST(UpdateManifestTest, RefusesWhatCannotBeInstalledSafely) {
  struct Case {
    std::string text;
    std::string_view error;
  };
  // Plain http has an error of its own, while a file: URL counts as an invalid manifest. A "v"
  // before the version, a signature that is missing or not base64, and a missing platforms object
  // are refused too. A well-formed manifest for another platform is told apart from a broken one.
  const Case cases[] = {
      {manifest("0.5.0", "linux-x86_64", "http://h/p.tar.gz"), kUpdateUrlNotHttps},
      {manifest("0.5.0", "linux-x86_64", "file:///tmp/p.tar.gz"), kUpdateManifestInvalid},
      {manifest("0.5.0", "windows-x86_64", "https://h/p.tar.gz"), kUpdatePlatformMissing},
      {manifest("v0.5.0", "linux-x86_64", "https://h/p.tar.gz"), kUpdateManifestInvalid},
      {manifest("0.5.0", "linux-x86_64", "not a url"), kUpdateManifestInvalid},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://h/p","signature":"not base64!"}}})",
       kUpdateManifestInvalid},
      {R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"https://h/p"}}})", kUpdateManifestInvalid},
      {R"({"version":"0.5.0"})", kUpdateManifestInvalid},
      {"", kUpdateManifestInvalid},
  };
  for (const Case& c : cases) {
    auto read = read_update_manifest(c.text);
    ASSERT_FALSE(read) << c.text;
    // The start is compared because details may follow the fixed text.
    EXPECT_TRUE(read.error().starts_with(c.error)) << c.text << " -> " << read.error();
  }
}

}  // namespace
}  // namespace nuvari
