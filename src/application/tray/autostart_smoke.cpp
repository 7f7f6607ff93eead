#include "application/tray/autostart_smoke.h"

#include <algorithm>

namespace nuvari {

bool has_autostart_smoke_flag(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == kAutostartSmokeFlag; });
}

Result<FreeJson> run_autostart_smoke(const AutostartSwitch& autostart) {
  auto initial = autostart.is_enabled();
  if (!initial) return fail(initial.error());

  auto switched = *initial ? autostart.disable() : autostart.enable();
  Result<bool> toggled = switched ? autostart.is_enabled() : fail(switched.error());

  auto restore = *initial ? autostart.enable() : autostart.disable();
  Result<bool> restored = restore ? autostart.is_enabled() : fail(restore.error());

  if (!toggled) return fail(toggled.error());
  if (!restored) return fail(restored.error());
  if (*toggled == *initial || *restored != *initial) return fail(kAutostartNotConfirmed);
  return FreeJson{{"initialEnabled", *initial},
                  {"toggledEnabled", *toggled},
                  {"restoredEnabled", *initial},
                  {"restored", true}};
}

}  // namespace nuvari
