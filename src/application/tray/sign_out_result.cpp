#include "application/tray/sign_out_result.h"

namespace nuvari {

nlohmann::ordered_json serialize_revert_failure(const RevertFailure& failure) {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["tool"] = failure.tool;
  json["message"] = failure.message;
  return json;
}

nlohmann::ordered_json serialize_sign_out_result(const SignOutResult& result) {
  nlohmann::ordered_json failures = nlohmann::ordered_json::array();
  for (const auto& failure : result.revert_failures) failures.push_back(serialize_revert_failure(failure));
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["revertFailures"] = std::move(failures);
  return json;
}

}  // namespace nuvari
