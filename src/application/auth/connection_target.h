#pragma once

#include <optional>
#include <string>

#include "application/auth/manager_url.h"
#include "infrastructure/sqlite/database.h"
#include "platform/shell.h"
#include "support/json_writer.h"
#include "support/result.h"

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

// Whether the user may choose another organisation: not while the machine policy names a manager
// URL or an organisation code, nor while signed in to an organisation.
Result<bool> can_change_connection_target(DesktopDatabase& database, const RegistryPolicy& policy);

// The remembered target (from `lastManagerUrl` and `lastOrganizationCode`, never the policy's) and
// whether it may be changed.
Result<ConnectionTargetStatus> read_connection_target_status(Shell& shell);

// Starts listening for connect links. Connect links come with their own feature; until then there
// is nothing to listen for and this succeeds.
Result<void> handle_deep_links(Shell& shell);

}  // namespace nuvari
