#pragma once

#include <functional>
#include <vector>

#include "application/auth/auth_environment.h"
#include "application/tool_config/telemetry_revert.h"
#include "application/tray/sign_out_result.h"
#include "platform/shell.h"
#include "support/result.h"

namespace nuvari {

// The answer of a sign-out whose token set could not be deleted (a busy database): the session has
// ended in the agent, and the stored set goes at the latest when the agent ends or starts again.
inline constexpr const char* kSignOutNotFinished =
    "サインアウトを完了できませんでした。"
    "保存された認証情報はもう使わず、終了時か次の起動時に削除します";

// What the sign-out uses besides the session's own state (tokens, vault, database, HTTP clients).
struct SignOutEnvironment {
  AuthEnvironment app;
  // Takes back the agent's telemetry settings of the three CLI tools (on a blocking worker); an
  // error means nothing was touched and the user stays signed in.
  std::function<Result<std::vector<RevertFailure>>()> revert_tools;
  // The device side: sign-out counter, device tokens, Copilot token file, registration, sync
  // status. Its outcome changes nothing of the sign-out.
  std::function<void()> reset_device;
};

// The body of `tray_sign_out`: reverts the tools, cancels a waiting sign-in, ends the session at
// the provider, deletes the token set, the device registration, the token marker and
// `authSubject`, resets the profile (remembering the manager URL) and ends it in the runtime. A token
// set that cannot be read is still deleted with everything else, and its error is the answer: no
// bearer secret outlives a sign-out. One that cannot be deleted (a busy database) is answered with
// kSignOutNotFinished (the database's own error goes to app.log), yet the session ends in memory
// all the same: the runtime's update holds nothing of it, and the set, remembered and marked, is
// deleted later and never loaded again. The first error wins; the revert failures are the answer
// only when nothing failed.
Result<SignOutResult> sign_out(SignOutEnvironment& environment);

// The running agent's environment.
Result<SignOutEnvironment> sign_out_environment(Shell& shell);

}  // namespace nuvari
