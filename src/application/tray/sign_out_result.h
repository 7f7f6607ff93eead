#pragma once

#include <string>
#include <vector>

#include "support/json_writer.h"

namespace nuvari {

// One AI tool whose agent-written settings could not be reverted at sign-out.
struct RevertFailure {
  std::string tool;
  std::string message;
};

struct SignOutResult {
  std::vector<RevertFailure> revert_failures;
};

// {"tool":...,"message":...}
RecordJson serialize_revert_failure(const RevertFailure& failure);
// {"revertFailures":[...]}, the array empty when every revert succeeded.
RecordJson serialize_sign_out_result(const SignOutResult& result);

}  // namespace nuvari
