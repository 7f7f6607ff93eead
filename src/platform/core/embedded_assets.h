#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace nuvari {

// One file of the page, stored as one brotli stream under its path ("/assets/index-abc.js").
struct EmbeddedAsset {
  std::string_view key;
  std::span<const std::uint8_t> brotli;
  std::size_t size = 0;  // bytes after decompression
};

enum class CspHashKind { kScript, kStyle };

struct CspHashSource {
  CspHashKind kind = CspHashKind::kScript;
  std::string source;  // "'sha256-…'"
  bool operator==(const CspHashSource&) const = default;
};

// The page's files as the build embedded them, with the hash sources that join the content
// security policy of HTML documents. Read-only; look-ups may run on any thread.
class EmbeddedAssetSet {
 public:
  EmbeddedAssetSet() = default;
  // `table` must be sorted by key and outlive the set (the generated tables are static).
  EmbeddedAssetSet(std::span<const EmbeddedAsset> table, std::vector<CspHashSource> global_hashes,
                   std::map<std::string, std::vector<CspHashSource>, std::less<>> document_hashes);

  // The file's bytes, decompressed into a new buffer; none when no entry has exactly this key or
  // its stream does not decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view key) const;
  std::span<const EmbeddedAsset> list() const { return table_; }
  // The global hash sources plus the document's own.
  std::vector<CspHashSource> hashes_of(std::string_view document_key) const;

 private:
  std::span<const EmbeddedAsset> table_;
  std::vector<CspHashSource> global_hashes_;
  std::map<std::string, std::vector<CspHashSource>, std::less<>> document_hashes_;
};

// The answer to one request of the page's origin.
struct ServedAsset {
  std::string key;  // the entry that answered
  std::vector<std::uint8_t> bytes;
  std::string content_type;
  std::optional<std::string> content_security_policy;  // HTML documents only
};

// Answers the request path from the set: one trailing "/" dropped, percent escapes decoded, the
// empty path naming "index.html"; a missing key falls back to KEY.html, KEY/index.html and then
// /index.html. HTML responses carry `policy` with the document's hash sources added.
Result<ServedAsset> serve_asset(const EmbeddedAssetSet& assets, std::string_view request_path, std::string_view policy);

// `policy` with script hashes added to "script-src" and style hashes to "style-src".
std::string policy_with_hashes(std::string_view policy, const std::vector<CspHashSource>& hashes);

// The content type for the bytes served under `requested_path` from entry `key`.
std::string content_type_for(std::string_view requested_path, std::string_view key, std::span<const std::uint8_t> bytes);

}  // namespace nuvari
