/*
 * Looks up each address on every call, taking the test configuration's value where one is set and
 * the built-in constant otherwise.
 */
#include "support/maker_addresses.h"

#include "support/app_identity.h"
#include "support/test_config.h"

namespace nuvari {
namespace {

std::string configured_or(const std::optional<std::string>& configured, std::string_view built_in) {
  // Only an absent setting falls back; one set to an empty string still replaces the built-in
  // value.
  return configured ? *configured : std::string(built_in);
}

}  // namespace

std::string auth_base() { return configured_or(test_config().auth_base, kAuthBase); }

std::string organization_domain() {
  return configured_or(test_config().organization_domain, kOrganizationDomain);
}

std::string cloud_api_base() { return configured_or(test_config().cloud_api_base, kCloudApiBase); }

std::string update_endpoint() { return configured_or(test_config().update_endpoint, kUpdateEndpoint); }

std::string updater_public_key() { return configured_or(test_config().updater_public_key, kUpdaterPublicKey); }

}  // namespace nuvari
