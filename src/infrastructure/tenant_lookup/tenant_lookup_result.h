#pragma once

#include <string>
#include <variant>

// The four results of a tenant lookup (tenant_lookup.h), apart from the request that makes one, so
// that the rules judging a found address need not link the HTTP client.
namespace nuvari {

struct TenantFound {
  // Exactly as the reply gave it: not trimmed, not validated.
  std::string manager_url;
  friend bool operator==(const TenantFound&, const TenantFound&) = default;
};
struct TenantNotFound {
  friend bool operator==(const TenantNotFound&, const TenantNotFound&) = default;
};
struct TenantRateLimited {
  friend bool operator==(const TenantRateLimited&, const TenantRateLimited&) = default;
};
struct TenantLookupFailed {
  friend bool operator==(const TenantLookupFailed&, const TenantLookupFailed&) = default;
};

using TenantLookupResult = std::variant<TenantFound, TenantNotFound, TenantRateLimited, TenantLookupFailed>;

}  // namespace nuvari
