/*
 * Unpacks the built Debian package below a given root and answers the path of the agent executable
 * in it. A missing package file, a failed dpkg-deb and a package without the executable each come
 * back as an error text.
 */
#include "build_package.h"

#include <string>

namespace nuvari::testing {

Result<std::filesystem::path> install_build_package(const Sandbox& sandbox,
                                                    const std::filesystem::path& root) {
  const std::filesystem::path package = NUVARI_BUILD_PACKAGE;
  if (!std::filesystem::is_regular_file(package)) {
    return fail("no package of this build at " + package.string() +
                ": ctest's BuildPackage.Make makes it");
  }
  SpawnOptions dpkg_deb;
  dpkg_deb.executable = "/usr/bin/dpkg-deb";
  dpkg_deb.capture_name = "dpkg-deb";
  const auto unpacked =
      wait_agent(spawn_agent(sandbox, {"-x", package.string(), root.string()}, dpkg_deb));
  if (unpacked.exit_code != 0)
    return fail("dpkg-deb -x " + package.string() + " failed: " + unpacked.err);
  auto executable = root / "opt/nuvari/bin/nuvari_desktop_v2";
  // A zero exit code only tells that the archive was unpacked, not that it holds the executable.
  if (!std::filesystem::is_regular_file(executable))
    return fail(package.string() + " holds no " + executable.string());
  return executable;
}

}  // namespace nuvari::testing
