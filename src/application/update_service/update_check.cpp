/*
 * Asks the update endpoint whether there is a newer version and separates three outcomes: an
 * offer, no update, and an error. The caller's headers are checked before a request is built, so a
 * bad one means that nothing is sent. A 200 reply is parsed and its version compared with the
 * running one before it becomes an offer.
 */
#include "application/update_service/update_check.h"

#include <algorithm>

namespace nuvari {
namespace {

bool is_token_char(char c) {
  // Punctuation allowed in a header name besides letters and digits. A colon or a space is absent,
  // so "X-Id" passes and "X: Id" does not.
  static constexpr std::string_view kSeparators = "!#$%&'*+-.^_`|~";
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         kSeparators.find(c) != std::string_view::npos;
}

// A header from the page must not be able to end its line and add fields of its own.
bool is_safe_header(const HttpHeader& header) {
  // `all_of` is true for an empty range, hence the separate test for an empty name. An empty value
  // is accepted.
  const bool name_ok =
      !header.name.empty() && std::all_of(header.name.begin(), header.name.end(), is_token_char);
  const bool value_ok = std::none_of(header.value.begin(), header.value.end(),
                                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
  return name_ok && value_ok;
}

}  // namespace

Result<std::optional<OfferedUpdate>> check_for_update(const HttpClient& http,
                                                      const UpdaterSettings& settings,
                                                      const std::vector<HttpHeader>& headers,
                                                      std::string_view current_version,
                                                      const UpdateCheckLimits& limits) {
  if (!std::all_of(headers.begin(), headers.end(), is_safe_header))
    return fail(std::string(kUpdateHeaderInvalid));
  HttpRequest request;
  request.url = settings.endpoint.href();
  request.headers = headers;
  request.headers.push_back({"Accept", "application/json"});
  request.max_body_bytes = limits.max_manifest_bytes;
  request.connect_timeout = limits.connect_timeout;
  request.timeout = limits.timeout;
  Result<HttpResponse> response = http.send(request);
  if (!response) return fail(std::string(kUpdateCheckFailed) + ": " + response.error());
  // An empty optional is a success that means no update, which callers must tell apart from a
  // failed result.
  if (response->head.status == 204) return std::optional<OfferedUpdate>{};
  if (response->head.status != 200) {
    return fail(std::string(kUpdateCheckFailed) + " (HTTP " +
                std::to_string(response->head.status) + ")");
  }
  Result<UpdateManifest> manifest = read_update_manifest(response->body);
  if (!manifest) return fail(manifest.error());
  if (!offers_newer_version(*manifest, current_version)) return std::optional<OfferedUpdate>{};
  // The body is moved out only now, after parsing and comparing have finished with it.
  return std::optional<OfferedUpdate>{
      OfferedUpdate{std::move(*manifest), std::move(response->body)}};
}

}  // namespace nuvari
