#pragma once

#include <string>

namespace nuvari {

// The folder that stands for / when the helper looks at the machine: the settings folder and the
// packaged executable lie below it. Empty in a release build; in a build with test hooks, the
// variable NUVARI_COPILOT_SETTINGS_ROOT when set, so that tests run the helper against a sandbox.
std::string machine_root();

}  // namespace nuvari
