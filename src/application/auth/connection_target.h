#pragma once

#include <optional>
#include <string>

#include "support/json_writer.h"

namespace nuvari {

// Where the next sign-in goes: a normalised manager URL and, when known, a valid organisation code.
struct ConnectTarget {
  std::string manager_url;
  std::optional<std::string> organization_code;

  friend bool operator==(const ConnectTarget&, const ConnectTarget&) = default;
};

struct ConnectionTargetStatus {
  bool can_change_target = false;
  std::optional<ConnectTarget> remembered_target;

  friend bool operator==(const ConnectionTargetStatus&, const ConnectionTargetStatus&) = default;
};

// The outcome of connecting with an organisation code, in the order of its JSON words.
enum class ConnectResult { kConnected, kCancelled, kNotFound, kRateLimited, kUnreachable, kUnavailable, kBusy };

// {"managerUrl":...,"organizationCode":... or null}: both keys always.
RecordJson serialize_connect_target(const ConnectTarget& target);
// {"canChangeTarget":...,"rememberedTarget":... or null}: both keys always.
RecordJson serialize_connection_target_status(const ConnectionTargetStatus& status);
// {"result":"connected"} and the other six words.
RecordJson serialize_connect_result(ConnectResult result);

}  // namespace nuvari
