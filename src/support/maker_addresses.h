#pragma once

#include <string>

// The maker's addresses as this build uses them: the build settings of app_identity.h, or, in a
// build with test hooks, the test configuration's `authBase`, `organizationDomain` and
// `cloudApiBase` where it sets them.
namespace nuvari {

std::string auth_base();
std::string organization_domain();
std::string cloud_api_base();

}  // namespace nuvari
