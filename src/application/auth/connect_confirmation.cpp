/*
 * Guards, words and saves a change of connection target. confirm_connect_target checks that a
 * change is permitted, blocks on the dialog, then calls remember_connect_target, which checks
 * again before writing two settings. A process-wide atomic flag, held through ConnectionAttempt,
 * keeps attempts apart; confirm_connect_target does not take it, so the caller holds an attempt
 * around the call.
 */
#include "application/auth/connect_confirmation.h"

#include <atomic>

#include "application/auth/connection_target_status.h"
#include "infrastructure/sqlite/settings.h"

namespace nuvari {
namespace {

std::atomic<bool> connection_in_progress{false};

}  // namespace

std::optional<ConnectionAttempt> ConnectionAttempt::begin() {
  bool expected = false;
  // Test and set are one atomic step: of two threads arriving together, only one finds false and
  // gets the attempt.
  if (!connection_in_progress.compare_exchange_strong(expected, true)) return std::nullopt;
  return ConnectionAttempt();
}

// The source gives up ownership, so destroying the temporary that begin() moves into its optional
// does not clear the flag while the caller still holds the attempt.
ConnectionAttempt::ConnectionAttempt(ConnectionAttempt&& other) noexcept : owned_(std::exchange(other.owned_, false)) {}

ConnectionAttempt::~ConnectionAttempt() {
  if (owned_) connection_in_progress.store(false);
}

std::string connect_confirm_message(const ConnectTarget& target) {
  std::string message = "次のサインインで、この接続先につなぎます。\n\n" + target.manager_url;
  if (target.organization_code) message += "\n組織コード: " + *target.organization_code;
  message +=
      "\n\nつなぐと、この組織の管理者に AI ツールの利用記録（設定によってはプロンプト本文）が送られます。\n"
      "心当たりがないときは取り消してください。";
  return message;
}

Result<bool> remember_connect_target(DesktopDatabase& database, const RegistryPolicy& policy,
                                     const ConnectTarget& target) {
  auto can_change = can_change_connection_target(database, policy);
  if (!can_change) return fail(can_change.error());
  if (!*can_change) return false;
  if (auto written = set_setting(database, "lastManagerUrl", target.manager_url); !written) {
    return fail(written.error());
  }
  // A target without a code deletes the stored one; otherwise the previous organisation's code
  // would stay beside the new URL.
  auto code_written = target.organization_code
                          ? set_setting(database, "lastOrganizationCode", *target.organization_code)
                          : delete_setting(database, "lastOrganizationCode");
  if (!code_written) return fail(code_written.error());
  return true;
}

Result<ConfirmOutcome> confirm_connect_target(const ConnectionEnvironment& environment, const ConnectTarget& target) {
  auto can_change = can_change_connection_target(*environment.database, environment.read_policy());
  if (!can_change) return fail(can_change.error());
  if (!*can_change) return ConfirmOutcome::kUnavailable;
  auto answer = environment.confirm(MessageDialogRequest{std::string(kConnectDialogTitle),
                                                         connect_confirm_message(target),
                                                         std::string(kConnectDialogConfirm),
                                                         std::string(kConnectDialogCancel)});
  if (!answer) return fail(answer.error());
  if (!*answer) return ConfirmOutcome::kCancelled;
  // The repeated check also covers a profile setup completed while the dialog was open: the answer
  // is then kUnavailable despite the user's consent.
  auto stored = remember_connect_target(*environment.database, environment.read_policy(), target);
  if (!stored) return fail(stored.error());
  return *stored ? ConfirmOutcome::kConnected : ConfirmOutcome::kUnavailable;
}

}  // namespace nuvari
