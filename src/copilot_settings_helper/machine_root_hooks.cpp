/*
 * Takes the root from the environment at every call; an unset variable gives an empty prefix.
 */
#include <cstdlib>

#include "copilot_settings_helper/machine_root.h"

namespace nuvari {

std::string machine_root() {
  const char* root = std::getenv("NUVARI_COPILOT_SETTINGS_ROOT");
  return root == nullptr ? "" : root;
}

}  // namespace nuvari
