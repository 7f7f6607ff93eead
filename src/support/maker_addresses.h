#pragma once

#include <string>

// The maker's addresses as this build uses them: the build settings of app_identity.h, or, in a
// build with test hooks, the test configuration's `authBase`, `organizationDomain`,
// `cloudApiBase`, `updateEndpoint` and `updaterPublicKey` where it sets them.
namespace nuvari {

std::string auth_base();
std::string organization_domain();
std::string cloud_api_base();
std::string update_endpoint();
// The base64 of the updater's minisign public key file; blank when updates are off.
std::string updater_public_key();

}  // namespace nuvari
