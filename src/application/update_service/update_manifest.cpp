/*
 * Turns a manifest's JSON text into a checked UpdateManifest and decides whether its version beats
 * the running one. The text is first read into plain string records through the JsonRecord field
 * tables; the version, this platform's entry, its URL and its signature are then checked in that
 * order, and the first failure is the answer.
 */
#include "application/update_service/update_manifest.h"

#include <map>

#include "support/base64.h"
#include "support/json_reader.h"

namespace nuvari {
namespace {

struct PlatformEntry {
  std::string url;
  std::string signature;
};

struct ManifestRecord {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

}  // namespace

template <>
struct JsonRecord<PlatformEntry> {
  static constexpr std::string_view kName = "PlatformEntry";
  static constexpr auto kFields =
      std::make_tuple(json_required("url", &PlatformEntry::url), json_required("signature", &PlatformEntry::signature));
};

template <>
struct JsonRecord<ManifestRecord> {
  static constexpr std::string_view kName = "ManifestRecord";
  static constexpr auto kFields = std::make_tuple(
      json_required("version", &ManifestRecord::version), json_optional("notes", &ManifestRecord::notes),
      json_optional("pub_date", &ManifestRecord::pub_date), json_required("platforms", &ManifestRecord::platforms));
};

Result<UpdateManifest> read_update_manifest(std::string_view text) {
  Result<ManifestRecord> record = read_json<ManifestRecord>(text);
  if (!record) return fail(std::string(kUpdateManifestInvalid) + ": " + record.error());
  Result<SemanticVersion> version = parse_semantic_version(record->version);
  if (!version) return fail(std::string(kUpdateManifestInvalid) + ": " + version.error());
  // Only this platform's entry has its URL and signature decoded, so a bad value in another
  // platform's entry does not fail here.
  auto entry = record->platforms.find(std::string(kUpdatePlatform));
  if (entry == record->platforms.end()) return fail(std::string(kUpdatePlatformMissing));
  Result<Url> url = Url::parse(entry->second.url);
  if (!url) return fail(std::string(kUpdateManifestInvalid) + ": " + url.error());
  // A URL that parses but has another scheme, such as http, gets its own message instead of the
  // invalid-form one.
  if (url->scheme() != "https") return fail(std::string(kUpdateUrlNotHttps));
  Result<std::string> signature = decode_base64(entry->second.signature);
  if (!signature) return fail(std::string(kUpdateManifestInvalid) + ": " + signature.error());
  return UpdateManifest{std::move(record->version), std::move(*version), std::move(record->notes),
                        std::move(record->pub_date), std::move(*url), std::move(*signature)};
}

bool offers_newer_version(const UpdateManifest& manifest, std::string_view current_version) {
  Result<SemanticVersion> current = parse_semantic_version(current_version);
  // With 0.5.0 running, a manifest of 0.5.0 compares as 0 and offers nothing, while 0.5.1 compares
  // above 0.
  return current && compare_semantic_versions(manifest.version, *current) > 0;
}

}  // namespace nuvari
