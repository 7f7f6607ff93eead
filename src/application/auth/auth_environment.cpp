#include "application/auth/auth_environment.h"

#include "platform/core/state_registry.h"

namespace nuvari {

Result<AuthEnvironment> auth_environment(Shell& shell) {
  AuthEnvironment environment;
  environment.auth = shell.state().try_get<AuthState>();
  environment.database = shell.state().try_get<DesktopDatabase>();
  environment.credentials = shell.state().try_get<CredentialStore>();
  if (!environment.auth || !environment.database || !environment.credentials) {
    return fail("the sign-in state is not registered");
  }
  environment.emit = [&shell](std::string_view event, FreeJson payload) { shell.emit(event, std::move(payload)); };
  return environment;
}

std::int64_t unix_now(const Clock& clock) {
  return std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
}

}  // namespace nuvari
