/*
 * Self-test of start at log-on: it reads the state, remembers the entry, switches to the opposite
 * state, puts the entry back and reads again after each change. The operations come in through
 * AutostartSwitch, so the sequence doesn't depend on the platform's Autostart directly.
 */
#include "application/tray/autostart_smoke.h"

#include <algorithm>
#include <memory>

namespace nuvari {

bool has_autostart_smoke_flag(std::span<const std::string> args) {
  return std::any_of(args.begin(), args.end(), [](const std::string& arg) { return arg == kAutostartSmokeFlag; });
}

AutostartSwitch autostart_switch_of(Autostart& autostart) {
  // Shared by remember and put_back, and kept alive by their closures. The Autostart itself is
  // captured by reference and must outlive the switch.
  auto found = std::make_shared<AutostartEntry>();
  return {[&autostart] { return autostart.is_enabled(); },
          [&autostart] { return autostart.enable(); },
          [&autostart] { return autostart.disable(); },
          [&autostart, found]() -> Result<void> {
            auto entry = autostart.read_entry();
            if (!entry) return fail(entry.error());
            *found = std::move(*entry);
            return {};
          },
          [&autostart, found] { return autostart.write_entry(*found); }};
}

Result<FreeJson> run_autostart_smoke(const AutostartSwitch& autostart) {
  auto initial = autostart.is_enabled();
  if (!initial) return fail(initial.error());
  // Must precede the switch: if the entry can't be kept, the test stops with nothing changed.
  if (auto remembered = autostart.remember(); !remembered) return fail(remembered.error());

  auto switched = *initial ? autostart.disable() : autostart.enable();
  // A failure is held here, not returned, so that put_back still runs.
  Result<bool> toggled = switched ? autostart.is_enabled() : fail(switched.error());

  auto restore = autostart.put_back();
  Result<bool> restored = restore ? autostart.is_enabled() : fail(restore.error());

  if (!toggled) return fail(toggled.error());
  if (!restored) return fail(restored.error());
  // Starting from disabled, the readings must be true and then false.
  if (*toggled == *initial || *restored != *initial) return fail(kAutostartNotConfirmed);
  return FreeJson{{"initialEnabled", *initial},
                  {"toggledEnabled", *toggled},
                  {"restoredEnabled", *initial},
                  {"restored", true}};
}

}  // namespace nuvari
