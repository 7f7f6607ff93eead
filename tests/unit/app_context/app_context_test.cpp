/*
 * Pins what the application is built with: its window and identity settings, its content security
 * policy, its icon and the table of commands a page may call. The expected values are written out
 * here, so a deliberate change to a setting has to be made in both places. Two tests go past the
 * stored values: one serves the embedded page and recomputes the script hash that its policy must
 * carry, the other runs admit_command over the table with calls that nearly match a grant.
 */
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include "application/app_context/app_context.h"
#include "application/app_context/page_assets.h"

namespace nuvari {
namespace {

using nlohmann::json;

TEST(AppContextTest, DescribesThePanelWindow) {
  auto config = app_configuration();
  ASSERT_EQ(config.windows.size(), 1u);
  // Refers into the local config, which has to outlive it; the size check above keeps the index
  // valid.
  const auto& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Nuvari");
  EXPECT_EQ(w.width, 360.0);
  EXPECT_EQ(w.height, 480.0);
  EXPECT_TRUE(w.create);
  EXPECT_FALSE(w.visible);
  EXPECT_FALSE(w.decorations);
  EXPECT_FALSE(w.resizable);
  EXPECT_FALSE(w.maximizable);
  EXPECT_FALSE(w.minimizable);
  EXPECT_TRUE(w.closable);
  EXPECT_TRUE(w.always_on_top);
  EXPECT_TRUE(w.skip_taskbar);
  EXPECT_TRUE(w.focus);
  EXPECT_FALSE(w.center);
  EXPECT_FALSE(w.transparent);
  EXPECT_TRUE(w.shadow);
}

TEST(AppContextTest, HoldsTheIdentityAndTheServicesSettings) {
  auto config = app_configuration();
  EXPECT_EQ(config.product_name, "Nuvari");
  EXPECT_EQ(config.version, "0.4.21");
  EXPECT_EQ(config.identifier, "com.nuvari.desktop.v2");
  EXPECT_EQ(config.security.capabilities, std::vector<std::string>{"default"});
  EXPECT_FALSE(config.security.development_content_security_policy);
  EXPECT_EQ(config.build.development_url, "http://localhost:1420/");
  EXPECT_EQ(config.build.frontend_dist, "../dist");
  EXPECT_EQ(config.bundle.icons, (std::vector<std::string>{"icons/icon.png", "icons/icon.icns", "icons/icon.ico"}));
  EXPECT_EQ(config.bundle.external_programs, std::vector<std::string>{"binaries/nuvari-node"});
  // In nlohmann::json a list of pairs led by strings is an object and a list of one string is an
  // array, so this reads {"desktop": {"schemes": ["nuvari-v2"]}}.
  EXPECT_EQ(config.plugins["deep-link"], (json{{"desktop", {{"schemes", {"nuvari-v2"}}}}}));
  ASSERT_EQ(config.plugins["updater"]["endpoints"].size(), 1u);
  EXPECT_TRUE(config.plugins["updater"]["endpoints"][0].get<std::string>().ends_with("/desktop/updater/latest.json"));
  EXPECT_TRUE(config.plugins["updater"].contains("pubkey"));
  // Together with the two checks above, this rules out any updater setting besides endpoints and
  // pubkey.
  EXPECT_EQ(config.plugins["updater"].size(), 2u);

  auto package = package_info();
  // The same version as the configuration's "0.4.21" in parsed form; a release has to change both.
  EXPECT_EQ(package.version, (SemanticVersion{0, 4, 21, {}, ""}));
  EXPECT_EQ(package.package_name, "nuvari-desktop-v2");
  EXPECT_EQ(package.authors, "");
}

TEST(AppContextTest, ThePolicyHasItsNineDirectivesInOrder) {
  // Compared as one string, so order and separators count. This is the policy as configured,
  // before serving adds the script's hash.
  EXPECT_EQ(app_configuration().security.content_security_policy,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; "
            "font-src 'self' data:; connect-src 'self' ipc:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
}

// Builds a policy source of the form 'sha256-<base64>' from a script's bytes. The 32 digest bytes
// encode to 44 characters, and EVP_EncodeBlock adds a zero byte, so 45 of the 64 are used; the
// string's constructor relies on that zero to find the end.
std::string sha256_source(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  unsigned char encoded[64];
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return "'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'";
}

TEST(AppContextTest, TheDocumentIsServedWithThePolicyAndTheRealScriptHash) {
  auto context = generate_context(embedded_page_assets());
  std::vector<std::string> scripts;
  for (const auto& entry : context.assets.list()) {
    if (entry.key.ends_with(".js")) scripts.emplace_back(entry.key);
  }
  // The policy expected below has room for exactly one hash, so a page split into several scripts
  // needs a new expectation.
  ASSERT_EQ(scripts.size(), 1u);
  auto script = context.assets.get(scripts[0]);
  ASSERT_TRUE(script);
  auto hash = sha256_source(*script);
  auto document = serve_asset(context.assets, "/", context.config.security.content_security_policy);
  ASSERT_TRUE(document);
  // The hash follows 'self' in script-src and the other directives stay as configured. A hash of
  // anything but the embedded bytes would make a browser that checks it refuse the script.
  EXPECT_EQ(*document->content_security_policy,
            "default-src 'self'; script-src 'self' " + hash +
                "; style-src 'self' 'unsafe-inline'; img-src 'self' https: data:; font-src 'self' data:; connect-src "
                "'self' ipc:; object-src 'none'; base-uri 'self'; frame-ancestors 'none'");
  auto served_script = serve_asset(context.assets, scripts[0], context.config.security.content_security_policy);
  ASSERT_TRUE(served_script);
  EXPECT_FALSE(served_script->content_security_policy);
  EXPECT_EQ(served_script->content_type, "text/javascript");
}

TEST(AppContextTest, TheDefaultWindowIconIsDecodedFromTheBuiltInPng) {
  auto icon = default_window_icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  EXPECT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  EXPECT_EQ(icon->rgba[3], 0) << "the corner is transparent";
  // Four bytes a pixel, row by row, alpha last: row 128, column 128 is pixel 32896, whose alpha is
  // byte 131587.
  EXPECT_EQ(icon->rgba[(128 * 256 + 128) * 4 + 3], 255) << "the middle is opaque";
}

TEST(CommandPermissionsTableTest, GrantsTheHundredAndOneKeysToTheLocalMainWindowOnly) {
  auto permissions = command_permissions();
  // Equals the sum of the counts per plugin at the end of this test, so a new grant changes both.
  EXPECT_EQ(permissions.allowed.size(), 101u);
  EXPECT_TRUE(permissions.denied.empty());
  EXPECT_FALSE(permissions.check_own_commands);
  EXPECT_EQ(permissions.manifests.size(), 15u);
  std::map<std::string, int> per_plugin;
  for (const auto& [key, grants] : permissions.allowed) {
    ASSERT_TRUE(key.starts_with("plugin:")) << key;
    // "plugin:" takes seven characters: in "plugin:updater|check" the bar is at 14, so seven
    // characters from 7 on give "updater". A key without a bar would be counted under its whole
    // remainder and fail the comparison below.
    per_plugin[key.substr(7, key.find('|') - 7)]++;
    ASSERT_EQ(grants.size(), 1u);
    EXPECT_TRUE(grants[0].local);
    EXPECT_EQ(grants[0].window_patterns, std::vector<std::string>{"main"});
    EXPECT_TRUE(grants[0].webview_patterns.empty());
    EXPECT_FALSE(grants[0].scope_id);
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8}, {"autostart", 3}, {"deep-link", 1}, {"event", 4},
                                                    {"image", 5}, {"menu", 22}, {"path", 8}, {"process", 1},
                                                    {"resources", 1}, {"tray", 12}, {"updater", 4}, {"webview", 4},
                                                    {"window", 28}}));
}

TEST(CommandPermissionsTableTest, AdmitsExactlyAsTheTableSays) {
  auto permissions = command_permissions();
  const auto local = CallOrigin::local_page();
  const auto foreign = CallOrigin::remote("https://evil.example/");
  struct Case {
    std::string name;
    std::string command;
    CallSite site;
    bool admitted;
  };
  // Most rows miss a grant by one detail: keys and labels must match whole and in the same case,
  // so "main2" and "MAIN" are refused. The application's own commands, which have no "plugin:"
  // prefix, are not checked against the table when check_own_commands is false: the local page may
  // call them from any window, a foreign origin may not.
  const std::vector<Case> cases = {
      {"granted key", "plugin:updater|check", {"main", "main", local}, true},
      {"process restart", "plugin:process|restart", {"main", "main", local}, true},
      {"process exit", "plugin:process|exit", {"main", "main", local}, false},
      {"dialog", "plugin:dialog|ask", {"main", "main", local}, false},
      {"key in other case", "plugin:Updater|check", {"main", "main", local}, false},
      {"trailing bar", "plugin:updater|check|", {"main", "main", local}, false},
      {"trailing bar and more", "plugin:updater|check|x", {"main", "main", local}, false},
      {"plugin without bar", "plugin:updater", {"main", "main", local}, false},
      {"longer window label", "plugin:updater|check", {"main2", "main2", local}, false},
      {"window label in capitals", "plugin:updater|check", {"MAIN", "MAIN", local}, false},
      {"foreign origin, granted key", "plugin:updater|check", {"main", "main", foreign}, false},
      {"foreign origin, own command", "tray_get_status", {"main", "main", foreign}, false},
      {"own command from the local page", "tray_get_status", {"main", "main", local}, true},
      {"own command from another window", "tray_get_status", {"other", "other", local}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admit_command(permissions, c.command, c.site).admitted, c.admitted) << c.name;
  }
}

}  // namespace
}  // namespace nuvari
