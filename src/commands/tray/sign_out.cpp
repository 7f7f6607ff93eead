#include "commands/tray/sign_out.h"

#include <chrono>
#include <optional>
#include <string>
#include <type_traits>

#include "application/auth/access_tokens.h"
#include "application/auth/organization_profile.h"
#include "application/auth/token_storage.h"
#include "application/device_sync_driver/device_reset.h"
#include "platform/core/task_pools.h"

namespace nuvari {
namespace {

constexpr auto kEndSessionTimeout = std::chrono::seconds(10);

// Asks the provider to end the session and revoke the refresh token. Whatever comes back (any
// status, no answer, an unusable address) the sign-out goes on. The reply is not read, so a
// redirect is not followed either: it would only carry the refresh token to another address.
void end_provider_session(AuthEnvironment& app, const StoredTokens& tokens) {
  if (!tokens.end_session_endpoint || !tokens.refresh_token) return;
  HttpRequest request;
  request.method = "POST";
  request.url = *tokens.end_session_endpoint;
  request.timeout = kEndSessionTimeout;
  request.follow_redirects = false;
  FormPairs fields{{"client_id", tokens.client_id}, {"refresh_token", *tokens.refresh_token}};
  if (tokens.id_token) fields.emplace_back("id_token_hint", *tokens.id_token);
  set_form_body(request, fields);
  (void)app.http_client()->send(request);
}

// Runs what follows the session's end in memory (the clear of its token set), then tells the
// runtime of the end: also when a step throws, so that no token of the session stays in it.
template <typename Steps>
std::invoke_result_t<Steps&> then_ended_in_runtime(AuthEnvironment& app, Steps steps) {
  std::optional<std::invoke_result_t<Steps&>> result;
  try {
    result.emplace(steps());
  } catch (...) {
    app.session_ended();
    throw;
  }
  app.session_ended();
  return std::move(*result);
}

}  // namespace

Result<SignOutResult> sign_out(SignOutEnvironment& environment) {
  // The tools go first, while the tokens and the registration that wrote them still exist.
  auto reverted = environment.revert_tools();
  if (!reverted) return fail(std::move(reverted.error()));
  AuthEnvironment& app = environment.app;
  cancel_pending_login(*app.auth);

  std::optional<std::string> first_error;
  const auto remember = [&first_error](std::string error) {
    if (!first_error) first_error = std::move(error);
  };

  // An unreadable token set cannot be ended at the provider, but it is deleted all the same.
  auto tokens = load_cached_auth_tokens(*app.auth, *app.database, *app.credentials);
  if (!tokens) {
    remember(std::move(tokens.error()));
  } else if (*tokens) {
    end_provider_session(app, **tokens);
  }

  auto ended = end_auth_session(*app.database, *app.auth);
  auto profile = then_ended_in_runtime(app, [&] {
    environment.reset_device();
    if (!ended) {
      remember(std::move(ended.error()));
    } else if (ended->set_stays) {
      // The set that stays is never used again and goes later with its records: the user is told
      // that, and app.log gets the database's own error.
      if (app.log) app.log("warn", kEndedTokensStay, FreeJson{{"error", *ended->set_stays}});
      remember(std::string(kSignOutNotFinished));
    }
    return reset_profile_state(*app.database);
  });
  if (first_error) return fail(std::move(*first_error));
  if (!profile) return fail(std::move(profile.error()));
  return SignOutResult{std::move(*reverted)};
}

Result<SignOutEnvironment> sign_out_environment(Shell& shell) {
  auto app = auth_environment(shell);
  if (!app) return fail(std::move(app.error()));
  auto database = app->database;
  return SignOutEnvironment{
      .app = std::move(*app),
      .revert_tools =
          [&shell, database] {
            return shell.tasks().run_blocking<std::vector<RevertFailure>>(
                [database] { return revert_all_tool_configs_blocking(*database); });
          },
      .reset_device = [database] { (void)reset_device_registration(*database); },
  };
}

}  // namespace nuvari
