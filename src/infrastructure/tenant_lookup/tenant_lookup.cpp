#include "infrastructure/tenant_lookup/tenant_lookup.h"

#include <chrono>
#include <charconv>

#include "support/form_encoding.h"
#include "support/json_reader.h"
#include "support/unicode.h"
#include "support/url.h"

namespace nuvari {

namespace {

struct ConnectionBody {
  std::string manager_url;
};

}  // namespace

template <>
struct JsonRecord<ConnectionBody> {
  static constexpr std::string_view kName = "ConnectionBody";
  static constexpr auto kFields = std::make_tuple(json_required("managerUrl", &ConnectionBody::manager_url));
};

namespace {

constexpr auto kLookupTimeout = std::chrono::seconds(10);

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The path-segment encode set of the URL Standard: the path set plus '/' and '%', so that the
// code always stays one segment.
std::string encode_path_segment(std::string_view segment) {
  std::string out;
  for (const char c : segment) {
    const auto byte = static_cast<unsigned char>(c);
    const bool escaped = byte <= 0x20 || byte >= 0x7F || c == '"' || c == '#' || c == '<' || c == '>' ||
                         c == '?' || c == '`' || c == '{' || c == '}' || c == '/' || c == '%';
    if (escaped) {
      append_percent_encoded(out, byte);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool declares_body_over_cap(const HttpResponseHead& head) {
  const auto length = head.header("Content-Length");
  if (!length) return false;
  std::uintmax_t declared = 0;
  const auto [end, error] = std::from_chars(length->data(), length->data() + length->size(), declared);
  // A length that is no number is curl's to refuse; one too large to read is over the cap.
  if (error == std::errc::result_out_of_range) return true;
  return error == std::errc() && declared > kTenantLookupMaxBodyBytes;
}

}  // namespace

std::optional<std::string> validate_api_base_url(std::string_view text) {
  const auto url = Url::parse(trim_white_space(text));
  if (!url || url->scheme() != "https" || !url->host()) return std::nullopt;
  if (!url->username().empty() || !url->password().empty() || url->query() || url->fragment()) return std::nullopt;
  return std::string(without_trailing_slashes(url->href()));
}

std::optional<std::string> build_tenant_connection_url(std::string_view base, std::string_view code) {
  if (!validate_api_base_url(base)) return std::nullopt;
  const auto url = Url::parse(base);
  if (!url || url->has_opaque_path()) return std::nullopt;
  std::string built = url->href();
  // An empty last segment ("https://api.example/") would otherwise give "//v1".
  if (!built.empty() && built.back() == '/') built.pop_back();
  built += "/v1/organizations/" + encode_path_segment(code) + "/connection";
  return built;
}

TenantLookupResult parse_tenant_connection_response(std::uint16_t status, std::string_view body) {
  if (status == 429) return TenantRateLimited{};
  if (status == 404) return TenantNotFound{};
  if (status != 200) return TenantLookupFailed{};
  auto connection = read_json<ConnectionBody>(body);
  if (!connection) return TenantLookupFailed{};
  return TenantFound{std::move(connection->manager_url)};
}

TenantLookupResult lookup_tenant_connection(const HttpClient& client, std::string_view api_base,
                                            std::string_view code) {
  auto url = build_tenant_connection_url(api_base, code);
  if (!url) return TenantLookupFailed{};
  HttpRequest request;
  request.url = std::move(*url);
  request.timeout = kLookupTimeout;
  request.follow_redirects = false;
  request.max_body_bytes = kTenantLookupMaxBodyBytes;
  std::optional<std::uint16_t> status;
  request.on_head = [&status](const HttpResponseHead& head) { status = head.status; };
  auto response = client.send(request);
  // Only a 200's body counts; for any other status the outcome is decided by the status alone,
  // even when its body went over the cap or never arrived.
  if (status && *status != 200) return parse_tenant_connection_response(*status, {});
  if (!response || declares_body_over_cap(response->head)) return TenantLookupFailed{};
  return parse_tenant_connection_response(response->head.status, response->body);
}

}  // namespace nuvari
