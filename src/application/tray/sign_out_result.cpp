/*
 * Turns the reverts that failed during a sign-out into JSON, one object per failure, in the order
 * the result holds them.
 */
#include "application/tray/sign_out_result.h"

namespace nuvari {

RecordJson serialize_revert_failure(const RevertFailure& failure) {
  RecordJson json = RecordJson::object();
  json["tool"] = failure.tool;
  json["message"] = failure.message;
  return json;
}

RecordJson serialize_sign_out_result(const SignOutResult& result) {
  RecordJson failures = RecordJson::array();
  for (const auto& failure : result.revert_failures) failures.push_back(serialize_revert_failure(failure));
  RecordJson json = RecordJson::object();
  // Set even when empty, so readers find the key every time.
  json["revertFailures"] = std::move(failures);
  return json;
}

}  // namespace nuvari
