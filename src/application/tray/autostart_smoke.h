#pragma once

#include <functional>
#include <span>
#include <string>

#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// The three operations of start at log-on that the self-test switches and reads.
struct AutostartSwitch {
  std::function<Result<bool>()> is_enabled;
  std::function<Result<void>()> enable;
  std::function<Result<void>()> disable;
};

inline constexpr const char* kAutostartSmokeFlag = "--autostart-smoke";
inline constexpr const char* kAutostartNotConfirmed = "自動起動設定の切替または復元を確認できませんでした";

// Whether any argument (the program path included) is exactly the self-test flag.
bool has_autostart_smoke_flag(std::span<const std::string> args);

// Switches start at log-on to the other state and back, and reports what it read:
// {"initialEnabled","restored","restoredEnabled","toggledEnabled"}. The setting is always put back
// once it was read, even when the switch failed; the first failure is the answer.
Result<FreeJson> run_autostart_smoke(const AutostartSwitch& autostart);

}  // namespace nuvari
