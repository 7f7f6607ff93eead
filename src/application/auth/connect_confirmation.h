#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "application/auth/connection_environment.h"
#include "application/auth/connection_target.h"
#include "infrastructure/sqlite/database.h"
#include "platform/machine_policy.h"
#include "support/result.h"

// Proposing a connection target to the user: one attempt at a time, a native dialog that shows
// the target, and the remembered target written only on the user's "つなぐ".
namespace nuvari {

inline constexpr std::string_view kConnectDialogTitle = "接続先の確認";
inline constexpr std::string_view kConnectDialogConfirm = "つなぐ";
inline constexpr std::string_view kConnectDialogCancel = "取り消す";

enum class ConfirmOutcome { kConnected, kCancelled, kUnavailable };

// The one connection attempt of the process (a connect link from its validation to its outcome,
// or an organisation code from its code check to its result). Taking it never waits: a second
// attempt is refused at once. The attempt ends when the object goes.
class ConnectionAttempt {
 public:
  static std::optional<ConnectionAttempt> begin();
  ConnectionAttempt(ConnectionAttempt&& other) noexcept;
  ConnectionAttempt& operator=(ConnectionAttempt&&) = delete;
  ConnectionAttempt(const ConnectionAttempt&) = delete;
  ~ConnectionAttempt();

 private:
  ConnectionAttempt() = default;
  bool owned_ = true;
};

// The dialog's text: the manager URL and, when there is one, the organisation code.
std::string connect_confirm_message(const ConnectTarget& target);

// Stores the target as the one the next sign-in goes to; false (nothing written) when the target
// may not be changed.
Result<bool> remember_connect_target(DesktopDatabase& database, const RegistryPolicy& policy,
                                     const ConnectTarget& target);

// Asks the user about `target` when the target may be changed, and stores it on "つなぐ" if it
// still may be (the policy is read again after the dialog).
Result<ConfirmOutcome> confirm_connect_target(const ConnectionEnvironment& environment, const ConnectTarget& target);

}  // namespace nuvari
