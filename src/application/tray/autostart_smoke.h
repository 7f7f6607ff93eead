#pragma once

#include <functional>
#include <span>
#include <string>

#include "platform/autostart.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// The operations of start at log-on that the self-test reads, switches and restores with.
struct AutostartSwitch {
  std::function<Result<bool>()> is_enabled;
  std::function<Result<void>()> enable;
  std::function<Result<void>()> disable;
  // Keeps the entry as it is now; puts exactly that back (an entry the user switched off stays
  // the user's own file, byte for byte).
  std::function<Result<void>()> remember;
  std::function<Result<void>()> put_back;
};

// The switch over the platform's start at log-on.
AutostartSwitch autostart_switch_of(Autostart& autostart);

inline constexpr const char* kAutostartSmokeFlag = "--autostart-smoke";
inline constexpr const char* kAutostartNotConfirmed = "自動起動設定の切替または復元を確認できませんでした";

// Whether any argument (the program path included) is exactly the self-test flag.
bool has_autostart_smoke_flag(std::span<const std::string> args);

// Switches start at log-on to the other state and puts back the entry it found, and reports what
// it read:
// {"initialEnabled","restored","restoredEnabled","toggledEnabled"}. The setting is always put back
// once it was read, even when the switch failed; the first failure is the answer.
Result<FreeJson> run_autostart_smoke(const AutostartSwitch& autostart);

}  // namespace nuvari
