#pragma once

#include <string>
#include <vector>

#include "application/tool_config/telemetry_revert.h"
#include "support/json_writer.h"

namespace nuvari {

struct SignOutResult {
  std::vector<RevertFailure> revert_failures;
};

// {"tool":...,"message":...}
RecordJson serialize_revert_failure(const RevertFailure& failure);
// {"revertFailures":[...]}, the array empty when every revert succeeded.
RecordJson serialize_sign_out_result(const SignOutResult& result);

}  // namespace nuvari
