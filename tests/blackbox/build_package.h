#pragma once

#include <filesystem>

#include "agent_process.h"
#include "support/result.h"

namespace nuvari::testing {

// Unpacks the Debian package of this build (made by the test run with the package's own rules, this
// build's test hooks included) into `root` as dpkg installs it: each file root's, with the mode it
// is packed with. The installed executable, or what failed.
Result<std::filesystem::path> install_build_package(const Sandbox& sandbox,
                                                    const std::filesystem::path& root);

}  // namespace nuvari::testing
