#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "infrastructure/tenant_lookup/tenant_lookup_result.h"
#include "platform/http_client.h"

// The tenant lookup: one unauthenticated GET to the cloud API that names the management server of
// an organisation code. It judges nothing about the returned URL; every problem collapses into one
// of its four results, so the caller never learns why a lookup failed.
namespace nuvari {

// The most the reply's body may hold, declared or actual.
inline constexpr std::size_t kTenantLookupMaxBodyBytes = 8192;

// An https base URL with a host and without credentials, query or fragment, returned without
// trailing '/'; none otherwise. A port and a path are allowed.
std::optional<std::string> validate_api_base_url(std::string_view text);

// {base}/v1/organizations/{code}/connection with the code as exactly one path segment; none when
// the base is no https API base or cannot take path segments.
std::optional<std::string> build_tenant_connection_url(std::string_view base, std::string_view code);

// 404 NotFound, 429 RateLimited, 200 with a valid {"managerUrl": string} Found, anything else
// LookupFailed.
TenantLookupResult parse_tenant_connection_response(std::uint16_t status, std::string_view body);

// Looks `code` (already normalised) up under the cloud API base `api_base`: 10 s for the whole
// request, redirects not followed, no credentials.
TenantLookupResult lookup_tenant_connection(const HttpClient& client, std::string_view api_base,
                                            std::string_view code);

}  // namespace nuvari
