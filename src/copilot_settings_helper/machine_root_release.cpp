#include "copilot_settings_helper/machine_root.h"

namespace nuvari {

// pkexec clears the environment, but the helper trusts no variable either way: the machine is /.
std::string machine_root() { return ""; }

}  // namespace nuvari
