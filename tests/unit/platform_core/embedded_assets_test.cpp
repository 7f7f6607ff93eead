/*
 * Checks how page files compiled into the program are looked up, decompressed and served. Most
 * tests use the set built from the shell test page and compare it with the files on disk; the last
 * builds small tables of its own with Brotli data made on the spot. Serving adds two things to a
 * lookup: a fallback to /index.html and, for HTML, a content security policy extended with the
 * hashes of the page's scripts.
 */
#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <fstream>
#include <iterator>

#include "platform/core/embedded_assets.h"

namespace nuvari {

// Declared outside the unnamed namespace on purpose: inside it, this would name a separate
// function local to this file, and the link would fail.
EmbeddedAssetSet shell_test_page_assets();

namespace {

constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";

// Asset keys begin with a slash, so they can be appended directly to the folder path. A file that
// cannot be opened reads as empty.
std::string fixture_file(const std::string& relative) {
  std::ifstream in(std::string(NUVARI_SHELL_TEST_PAGE) + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string text_of(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// The content type follows the requested path, while the policy follows the file that is served.
// "/logos/missing.svg" is therefore typed as an SVG image and still carries a policy, because its
// key is /index.html.
TEST(EmbeddedAssetsTest, RequestPathsFindTheirFileOrFallBack) {
  auto assets = shell_test_page_assets();
  struct Case {
    std::string path;
    std::string key;
    std::string content_type;
  };
  const std::vector<Case> cases = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/index.html/", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},
      {"index.html", "/index.html", "text/html"},
      {"/INDEX.HTML", "/index.html", "text/html"},
      {"/assets/shell-test.js", "/assets/shell-test.js", "text/javascript"},
      {"/assets/shell-test.css", "/assets/shell-test.css", "text/css"},
      {"/logos/mark.svg", "/logos/mark.svg", "image/svg+xml"},
      {"/logos/m%61rk.svg", "/logos/mark.svg", "image/svg+xml"},
      {"/logos/mark.png", "/logos/mark.png", "image/png"},
      // A missing logo is answered with the document, typed as the image asked for: a broken image.
      {"/logos/missing.svg", "/index.html", "image/svg+xml"},
      {"/logos", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    auto served = serve_asset(assets, c.path, kPolicy);
    ASSERT_TRUE(served) << c.path;
    EXPECT_EQ(served->key, c.key) << c.path;
    EXPECT_EQ(served->content_type, c.content_type) << c.path;
    EXPECT_EQ(served->content_security_policy.has_value(), c.key.ends_with(".html")) << c.path;
  }
}

TEST(EmbeddedAssetsTest, EveryEntryDecodesToTheFileItWasBuiltFrom) {
  auto assets = shell_test_page_assets();
  ASSERT_EQ(assets.list().size(), 5u);
  for (const auto& entry : assets.list()) {
    auto bytes = assets.get(entry.key);
    ASSERT_TRUE(bytes) << entry.key;
    EXPECT_EQ(text_of(*bytes), fixture_file(std::string(entry.key))) << entry.key;
  }
  // Lookup by key is exact; the tolerance for a trailing or missing slash belongs to serve_asset.
  EXPECT_FALSE(assets.get("/index.html/"));
  EXPECT_FALSE(assets.get("index.html"));
}

TEST(EmbeddedAssetsTest, HtmlResponsesCarryThePolicyWithTheScriptHashes) {
  auto assets = shell_test_page_assets();
  auto hashes = assets.hashes_of("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspHashKind::kScript);
  // A quoted SHA-256 source has a fixed length: the opening quote and "sha256-" take 8 characters,
  // the Base64 of 32 bytes takes 44 and the closing quote 1, which makes 53.
  EXPECT_EQ(hashes[0].source.size(), 53u);
  auto served = serve_asset(assets, "/", kPolicy);
  ASSERT_TRUE(served);
  // The hash goes to the end of script-src, not to the end of the whole policy, and style-src
  // stays as it was.
  EXPECT_EQ(*served->content_security_policy, "default-src 'self'; script-src 'self' " + hashes[0].source +
                                                  "; style-src 'self' 'unsafe-inline'");
}

// The style hash finds no style-src and starts one at the end. Directive names are compared whole,
// so script-src-elem does not receive the script hash, and with no hashes the policy is unchanged.
TEST(EmbeddedAssetsTest, PolicyHashesJoinTheirDirectiveOrStartOne) {
  std::vector<CspHashSource> hashes{{CspHashKind::kScript, "'sha256-a'"}, {CspHashKind::kStyle, "'sha256-b'"}};
  EXPECT_EQ(policy_with_hashes("default-src 'self'; script-src 'self'", hashes),
            "default-src 'self'; script-src 'self' 'sha256-a'; style-src 'sha256-b'");
  EXPECT_EQ(policy_with_hashes("script-src-elem 'self'", {hashes[0]}), "script-src-elem 'self'; script-src 'sha256-a'");
  EXPECT_EQ(policy_with_hashes("default-src 'self'", {}), "default-src 'self'");
}

std::vector<std::uint8_t> brotli(const std::string& text) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  // Passed in as the room available and set by the encoder to the length written, which the buffer
  // is then cut down to.
  std::size_t size = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                        reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data());
  out.resize(size);
  return out;
}

TEST(EmbeddedAssetsTest, AStreamThatDoesNotDecodeCountsAsMissing) {
  static const auto index = brotli("<!doctype html>");
  static const auto page = brotli("<p>page</p>");
  static const std::uint8_t broken[] = {0xff, 0x00, 0x12};
  // The last number is the decoded size: "<!doctype html>" has 15 characters, so that entry is
  // sound, while "<p>page</p>" has 11 and is recorded as 99.
  static const EmbeddedAsset table[] = {
      {"/broken.html", broken, 20},
      {"/index.html", index, 15},
      {"/short.html", page, 99},  // the stream ends before the recorded size
  };
  EmbeddedAssetSet assets(table, {}, {});
  EXPECT_FALSE(assets.get("/broken.html"));
  EXPECT_FALSE(assets.get("/short.html"));
  auto served = serve_asset(assets, "/broken.html", "");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->key, "/index.html");

  static const EmbeddedAsset without_index[] = {{"/a.js", page, 11}};
  // The entry itself is sound, but with no /index.html to fall back on, an unknown path gets no
  // answer.
  EXPECT_FALSE(serve_asset(EmbeddedAssetSet(without_index, {}, {}), "/missing", ""));
}

}  // namespace
}  // namespace nuvari
