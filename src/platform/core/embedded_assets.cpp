/*
 * Turns a request path into a table key, tries that key and its fallbacks, and decompresses the
 * first entry found. The content type is then settled from the bytes, the requested path and the
 * entry's key, in that order, and HTML entries also get the policy extended with their hashes.
 * Look-ups leave the set unchanged and return new buffers.
 */
#include "platform/core/embedded_assets.h"

#include <algorithm>
#include <array>

#include <brotli/decode.h>

namespace nuvari {
namespace {

constexpr std::string_view kDefaultDocument = "/index.html";

// Gives -1 for a character that is no hex digit, which the decoder uses to leave the escape alone.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Escapes that are not two hex digits stay as they are.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie within the text, so a trailing "%4" is copied as it is. "%41" gives 4 *
    // 16 + 1 = 65, the letter A. The output is not decoded again: "%2541" becomes "%41".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // Skips the two digits; the loop's own step passes the percent sign.
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

// The slash is dropped before decoding, so a final "%2F" survives as a slash in the key. "/about/"
// gives "/about", while "/" becomes empty, then "index.html", then "/index.html".
std::string asset_key(std::string_view request_path) {
  std::string path(request_path);
  if (path.ends_with('/')) path.pop_back();
  path = percent_decode(path);
  if (path.empty()) path = "index.html";
  if (!path.starts_with('/')) path.insert(path.begin(), '/');
  return path;
}

// Looks for the dot in the last path segment only: "/v1.2/readme" has no extension, and
// "/app.min.js" has "js". The result is a view into the argument.
std::string_view extension_of(std::string_view path) {
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

std::optional<std::string_view> type_by_extension(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {"html", "text/html"},
      {"htm", "text/html"},
      {"js", "text/javascript"},
      {"mjs", "text/javascript"},
      {"css", "text/css"},
      {"svg", "image/svg+xml"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpg", "image/jpeg"},
      {"woff2", "font/woff2"},
      {"woff", "font/woff"},
      {"txt", "text/plain"},
  }};
  // The comparison is case-sensitive, so "PNG" matches no entry.
  auto ext = extension_of(path);
  for (const auto& [known, type] : kTypes) {
    if (ext == known) return type;
  }
  return std::nullopt;
}

std::optional<std::string_view> type_by_content(std::span<const std::uint8_t> bytes) {
  // Checks the length first, so short or empty input simply does not match. The characters are
  // compared as unsigned bytes, since a signed char holding 0x89 would never equal the byte 0x89.
  auto starts = [&](std::string_view magic, std::size_t offset = 0) {
    return bytes.size() >= offset + magic.size() &&
           std::equal(magic.begin(), magic.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset),
                      [](char a, std::uint8_t b) { return static_cast<std::uint8_t>(a) == b; });
  };
  if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
  // In a RIFF file bytes 4 to 7 hold the length, so the format name starts at offset 8.
  if (starts("RIFF") && starts("WEBP", 8)) return "image/webp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\xff\xd8\xff")) return "image/jpeg";
  return std::nullopt;
}

}  // namespace

EmbeddedAssetSet::EmbeddedAssetSet(std::span<const EmbeddedAsset> table, std::vector<CspHashSource> global_hashes,
                                   std::map<std::string, std::vector<CspHashSource>, std::less<>> document_hashes)
    : table_(table), global_hashes_(std::move(global_hashes)), document_hashes_(std::move(document_hashes)) {}

std::optional<std::vector<std::uint8_t>> EmbeddedAssetSet::get(std::string_view key) const {
  // A binary search, which relies on the table's order. It finds the first key not less than the
  // wanted one, so equality must still be checked.
  auto it = std::lower_bound(table_.begin(), table_.end(), key,
                             [](const EmbeddedAsset& asset, std::string_view k) { return asset.key < k; });
  if (it == table_.end() || it->key != key) return std::nullopt;
  std::vector<std::uint8_t> bytes(it->size);
  // Passed in as the buffer's capacity and set by the decoder to the number of bytes written.
  std::size_t decoded = bytes.size();
  auto result = BrotliDecoderDecompress(it->brotli.size(), it->brotli.data(), &decoded, bytes.data());
  // A stream longer than the recorded size fails to decode, and a shorter one is caught by the
  // comparison.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != bytes.size()) return std::nullopt;
  return bytes;
}

std::vector<CspHashSource> EmbeddedAssetSet::hashes_of(std::string_view document_key) const {
  // Copied, so that adding the document's hashes leaves the shared list as it was.
  auto hashes = global_hashes_;
  if (auto it = document_hashes_.find(document_key); it != document_hashes_.end()) {
    hashes.insert(hashes.end(), it->second.begin(), it->second.end());
  }
  return hashes;
}

// Splits the policy into trimmed directives, adds each hash to its directive and joins them again
// with "; ". With a script hash H, "default-src 'self'; script-src 'self'" ends in "script-src
// 'self' H"; a style hash S would add a new "style-src S" at the end.
std::string policy_with_hashes(std::string_view policy, const std::vector<CspHashSource>& hashes) {
  std::vector<std::string> directives;
  for (std::size_t start = 0; start <= policy.size();) {
    auto end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    auto directive = policy.substr(start, end - start);
    while (directive.starts_with(' ')) directive.remove_prefix(1);
    while (directive.ends_with(' ')) directive.remove_suffix(1);
    // Drops the empty pieces left by an empty policy, a doubled semicolon or one at the end.
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }
  auto add = [&](std::string_view name, const std::string& source) {
    for (auto& directive : directives) {
      // The space after the name keeps "script-src" from matching "script-src-elem".
      if (directive == name || directive.starts_with(std::string(name) + " ")) {
        directive += " " + source;
        // Stops at the first match, the one that counts: browsers ignore later directives of the
        // same name.
        return;
      }
    }
    directives.push_back(std::string(name) + " " + source);
  };
  for (const auto& hash : hashes) add(hash.kind == CspHashKind::kScript ? "script-src" : "style-src", hash.source);
  std::string joined;
  for (const auto& directive : directives) {
    if (!joined.empty()) joined += "; ";
    joined += directive;
  }
  return joined;
}

// Recognised bytes win over any file name. The entry's key helps when the request has no known
// extension: "/about" answered by "/about.html" is text/html.
std::string content_type_for(std::string_view requested_path, std::string_view key, std::span<const std::uint8_t> bytes) {
  if (auto type = type_by_content(bytes)) return std::string(*type);
  if (auto type = type_by_extension(requested_path)) return std::string(*type);
  if (auto type = type_by_extension(key)) return std::string(*type);
  return "application/octet-stream";
}

Result<ServedAsset> serve_asset(const EmbeddedAssetSet& assets, std::string_view request_path, std::string_view policy) {
  const auto key = asset_key(request_path);
  // For "/docs" this tries "/docs", "/docs.html", "/docs/index.html" and "/index.html". An entry
  // that does not decode is passed over like a missing one.
  for (const auto& candidate : {key, key + ".html", key + "/index.html", std::string(kDefaultDocument)}) {
    auto bytes = assets.get(candidate);
    if (!bytes) continue;
    ServedAsset served;
    served.content_type = content_type_for(key, candidate, *bytes);
    // The hashes are looked up under the entry that answered, not the requested key, since a
    // fallback document has hashes of its own.
    if (candidate.ends_with(".html")) served.content_security_policy = policy_with_hashes(policy, assets.hashes_of(candidate));
    served.key = candidate;
    served.bytes = std::move(*bytes);
    return served;
  }
  // Reached only when the default document could not be read either.
  return fail("asset not found: " + key);
}

}  // namespace nuvari
