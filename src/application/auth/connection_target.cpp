/*
 * Builds the JSON forms of a connection target, its status and a connect result. The status
 * serializer nests the target's object, so a change to the target's keys shows up in both.
 */
#include "application/auth/connection_target.h"

namespace nuvari {

RecordJson serialize_connect_target(const ConnectTarget& target) {
  RecordJson json = RecordJson::object();
  json["managerUrl"] = target.manager_url;
  // Both branches name RecordJson because a string and nullptr have no common type for the
  // conditional.
  json["organizationCode"] =
      target.organization_code ? RecordJson(*target.organization_code) : RecordJson(nullptr);
  return json;
}

RecordJson serialize_connection_target_status(const ConnectionTargetStatus& status) {
  RecordJson json = RecordJson::object();
  json["canChangeTarget"] = status.can_change_target;
  json["rememberedTarget"] = status.remembered_target ? serialize_connect_target(*status.remembered_target)
                                                      : RecordJson(nullptr);
  return json;
}

RecordJson serialize_connect_result(ConnectResult result) {
  const char* word = "";
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new one that has no word yet.
  switch (result) {
    case ConnectResult::kConnected: word = "connected"; break;
    case ConnectResult::kCancelled: word = "cancelled"; break;
    case ConnectResult::kNotFound: word = "notFound"; break;
    case ConnectResult::kRateLimited: word = "rateLimited"; break;
    case ConnectResult::kUnreachable: word = "unreachable"; break;
    case ConnectResult::kUnavailable: word = "unavailable"; break;
    case ConnectResult::kBusy: word = "busy"; break;
  }
  RecordJson json = RecordJson::object();
  json["result"] = word;
  return json;
}

}  // namespace nuvari
