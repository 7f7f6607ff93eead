#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/result.h"

namespace nuvari {

// An absolute URL as the WHATWG URL Standard parses and serialises it, for the schemes the agent
// handles: the special schemes http, https, ws, wss and ftp, and any non-special scheme such as
// nuvari-v2 (opaque host, opaque or hierarchical path). A host of a special URL with non-ASCII or
// punycode ("xn--") labels goes through the standard's domain to ASCII with libidn2 (UTS #46
// non-transitional mapping, then IDNA2008's rules): "https://bücher.ch/" reads as
// "https://xn--bcher-kva.ch/"; a label that IDNA2008 disallows (an emoji, which a browser lets
// through) is a parse failure. File URLs are refused as parse failures: the agent never needs them.
//
// The components are kept in their serialised (percent-encoded) form, so `href()` of a parsed URL is
// exactly what a browser's `new URL(text).href` gives.
class Url {
 public:
  // Parses `input` as an absolute URL (leading and trailing C0 controls and spaces are ignored, tabs
  // and line breaks anywhere are removed). The message of a failure is "invalid URL".
  static Result<Url> parse(std::string_view input);

  // The scheme without ':', lower-cased.
  const std::string& scheme() const { return scheme_; }
  bool is_special() const;
  const std::string& username() const { return username_; }
  const std::string& password() const { return password_; }
  // The serialised host ("example.com", "127.0.0.1", "[::1]"), or none for a URL without one.
  const std::optional<std::string>& host() const { return host_; }
  // The port when it is not the scheme's default port.
  std::optional<std::uint16_t> port() const { return port_; }
  // The path's segments, each percent-encoded; a URL with an opaque path (mailto:x) has none.
  const std::vector<std::string>& path_segments() const { return path_; }
  bool has_opaque_path() const { return opaque_path_.has_value(); }
  // The query without '?': an empty query ("http://h/?") is an empty text, no query is none.
  const std::optional<std::string>& query() const { return query_; }
  // The fragment without '#', with the same distinction as the query.
  const std::optional<std::string>& fragment() const { return fragment_; }

  // The whole URL.
  std::string href() const;
  // The serialised path: "/a/b", "" for a non-special URL without path, the opaque path as it is.
  std::string pathname() const;
  // "scheme://host[:port]" for the special schemes; "null" for any other scheme.
  std::string origin() const;

  void clear_query() { query_.reset(); }
  void clear_fragment() { fragment_.reset(); }
  // Replaces a hierarchical path by the first `count` of its segments; a special URL keeps at least
  // the root path "/".
  void truncate_path(std::size_t count);

 private:
  friend class UrlParser;
  std::string scheme_;
  std::string username_;
  std::string password_;
  std::optional<std::string> host_;
  std::optional<std::uint16_t> port_;
  std::vector<std::string> path_;
  std::optional<std::string> opaque_path_;
  std::optional<std::string> query_;
  std::optional<std::string> fragment_;
};

// Whether a request to `url` keeps what it carries between this machine and the host it names:
// https, or plain http to a literal loopback address (127.0.0.0/8 or [::1]). A name is never enough,
// "localhost" neither: on a shared machine another account can listen on one loopback address the
// name leads to while the real service holds the other.
bool is_https_or_loopback_http(const Url& url);

}  // namespace nuvari
