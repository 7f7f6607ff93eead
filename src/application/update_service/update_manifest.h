#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "support/semantic_version.h"
#include "support/result.h"
#include "support/url.h"

// The update manifest served at the update endpoint:
//   {"version": "0.5.0", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<base64 of the .minisig file>"}}}
namespace nuvari {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";
inline constexpr std::string_view kUpdateManifestInvalid = "更新情報の形が不正です";
inline constexpr std::string_view kUpdatePlatformMissing = "この環境向けの更新がありません";
inline constexpr std::string_view kUpdateUrlNotHttps = "更新パッケージのURLがhttpsではありません";

// The update that a manifest offers to this platform.
struct UpdateManifest {
  std::string version_text;
  SemanticVersion version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  Url package_url;
  // The minisign signature file of the package, decoded from the manifest's base64.
  std::string signature_file;
};

Result<UpdateManifest> read_update_manifest(std::string_view text);

// Whether the manifest's version is strictly newer than the running one; an equal or older version,
// or an unreadable running version, offers nothing.
bool offers_newer_version(const UpdateManifest& manifest, std::string_view current_version);

}  // namespace nuvari
