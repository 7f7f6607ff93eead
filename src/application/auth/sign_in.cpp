/*
 * Starts a browser sign-in and finishes it in the background. auth_login settles the server and
 * code, opens the listener, makes the random values and registers a PendingLogin before it hands
 * everything to a blocking task and returns the start page's address. The task waits for the
 * callback, completes the authorization, emits one of two events and clears the pending sign-in.
 * The cancel flag is shared between AuthState and the task, while the verifier travels only in the
 * AuthorizationRequest, never in the URL.
 */
#include "application/auth/sign_in.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <cstdlib>
#include <exception>


#include "application/auth/manager_url.h"
#include "application/device_sync/sync_status.h"
#include "infrastructure/cloud/manager_base_url.h"
#include "infrastructure/sqlite/settings.h"
#include "support/base64.h"
#include "support/form_encoding.h"
#include "support/random.h"
#include "support/sha256.h"
#include "support/unicode.h"

namespace nuvari {
namespace {

// Counts are of random bytes before encoding: 64 bytes become 86 base64url characters, within the
// 43 to 128 that PKCE allows a verifier, and 32 bytes become 43.
constexpr std::size_t kVerifierBytes = 64;
constexpr std::size_t kStateBytes = 32;
constexpr std::size_t kNonceBytes = 32;
constexpr std::size_t kStartPathBytes = 32;
constexpr std::size_t kDeviceNameLength = 64;
constexpr std::string_view kDefaultDeviceName = "Nuvari Desktop";
constexpr std::string_view kSignInUrlInvalid = "管理サーバーのURLが不正です: ";
constexpr std::string_view kSignInUrlLabel = "管理サーバーのURL";
constexpr std::string_view kWaitTaskFailed = "認証待機タスクに失敗しました: ";

// The hash covers the verifier's encoded text, not the random bytes behind it, because the token
// endpoint hashes the text it is sent.
std::string s256_challenge(std::string_view verifier) { return encode_base64url(sha256_digest(verifier)); }

std::string host_name() {
  // The last byte is kept from gethostname and stays zero, since a truncated name may come back
  // without a terminator.
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

struct SignInValues {
  std::string verifier;
  std::string challenge;
  std::string state;
  std::string nonce;
};

Result<SignInValues> make_sign_in_values() {
  auto verifier = random_base64url(kVerifierBytes);
  if (!verifier) return fail(verifier.error());
  auto state = random_base64url(kStateBytes);
  if (!state) return fail(state.error());
  auto nonce = random_base64url(kNonceBytes);
  if (!nonce) return fail(nonce.error());
  // Computed before the return statement, whose initialisers run left to right and move the
  // verifier away first.
  auto challenge = s256_challenge(*verifier);
  return SignInValues{std::move(*verifier), std::move(challenge), std::move(*state),
                      std::move(*nonce)};
}

Result<void> wait_and_complete(AuthEnvironment& app, const AuthorizationRequest& request,
                               CallbackListener listener, const CallbackRoutes& routes,
                               const PendingLogin& login, const CallbackWaitLimits& limits) {
  // A placeholder failure that lets the variable outlive the try block; it is either replaced or
  // left unread by the return in the catch.
  Result<Url> callback = fail(std::string());
  try {
    callback = wait_for_auth_callback(std::move(listener), login, routes, limits);
  } catch (const std::exception& error) {
    // An exception from the wait becomes an ordinary failure, so the task still emits its error
    // event and clears the pending sign-in.
    return fail(std::string(kWaitTaskFailed) + error.what());
  }
  if (!callback) return fail(callback.error());
  return complete_authorization(app, *callback, request);
}

}  // namespace

std::string device_name_from_env() {
  const char* variable = std::getenv("COMPUTERNAME");
  // A COMPUTERNAME that is not valid UTF-8 counts as unset, and the host name is tried instead.
  std::string name = variable != nullptr && is_valid_utf8(variable) ? variable : "";
  if (name.empty()) name = host_name();
  if (!is_valid_utf8(name)) name.clear();
  // The cut comes before the trim: 70 spaces followed by "PC" leave 64 spaces, then nothing, and
  // so the default name.
  const auto trimmed = trim_white_space(truncate_scalar_values(name, kDeviceNameLength));
  return trimmed.empty() ? std::string(kDefaultDeviceName) : std::string(trimmed);
}

Result<std::string> random_base64url(std::size_t byte_count) {
  auto bytes = random_bytes(byte_count);
  if (!bytes) return fail(bytes.error());
  return encode_base64url(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
}

Result<std::string> build_authorize_url(std::string_view manager_url, std::string_view challenge,
                                        std::string_view state, std::string_view nonce,
                                        std::string_view redirect_uri, std::string_view device_name,
                                        const std::optional<std::string>& organization_code) {
  auto url = Url::parse(manager_base_url(manager_url) + "/auth/desktop/start");
  if (!url) return fail(std::string(kSignInUrlInvalid) + url.error());
  // The query is appended as text below, so href() must end with the path here.
  url->clear_query();
  url->clear_fragment();
  FormPairs query = {{"code_challenge", std::string(challenge)},
                     {"code_challenge_method", "S256"},
                     {"state", std::string(state)},
                     {"nonce", std::string(nonce)},
                     {"redirect_uri", std::string(redirect_uri)},
                     {"device_name", std::string(device_name)}};
  // Without a code the `tenant` parameter is left out, not sent empty.
  if (organization_code) query.emplace_back("tenant", *organization_code);
  return url->href() + "?" + form_urlencode_pairs(query);
}

Result<std::string> auth_login(AuthEnvironment& app, AuthFlowGate& gate,
                               const CallbackWaitLimits& limits) {
  auto admission = begin_auth_flow(gate);
  if (!admission) return fail(admission.error());
  const RegistryPolicy policy = app.read_policy();
  auto remembered_url = get_setting(*app.database, "lastManagerUrl");
  if (!remembered_url) return fail(remembered_url.error());
  auto manager_url = resolve_manager_url(policy, *remembered_url);
  if (!manager_url) return fail(manager_url.error());
  auto remembered_code = get_setting(*app.database, "lastOrganizationCode");
  if (!remembered_code) return fail(remembered_code.error());
  // Resolved after the manager URL because the code depends on which server was chosen.
  const auto organization_code = resolve_organization_code(policy, *manager_url, *remembered_code);

  auto bound = bind_callback_listener();
  if (!bound) return fail(bound.error());
  auto values = make_sign_in_values();
  if (!values) return fail(values.error());
  auto url = build_authorize_url(*manager_url, values->challenge, values->state, values->nonce,
                                 bound->redirect_uri, device_name_from_env(), organization_code);
  if (!url) return fail(url.error());
  // Checked on the finished URL, before a pending sign-in is registered or a task started.
  if (auto https = require_https_url(*url, kSignInUrlLabel); !https) return fail(https.error());
  auto start_token = random_base64url(kStartPathBytes);
  if (!start_token) return fail(start_token.error());
  // The state is copied because the request below takes the original; the URL is moved, since
  // nothing else here needs it.
  CallbackRoutes routes{values->state, "/start/" + *start_token, std::move(*url)};
  auto start_url = bound->origin + routes.start_path;

  const auto login = PendingLogin::create();
  // The last step that returns an error. Earlier failures return before this sign-in is
  // registered, so they have nothing to clear.
  if (auto pending = begin_pending_login(*app.auth, login); !pending) return fail(pending.error());
  AuthorizationRequest request{*manager_url, bound->redirect_uri, std::move(values->state),
                               std::move(values->nonce), std::move(values->verifier)};
  // The task outlives this call, so the closure owns all it uses. The listener sits in a
  // shared_ptr, so a copy of the closure would share it instead of copying it; `login` shares its
  // flag with the handle given to begin_pending_login, which is how a cancel reaches the wait.
  app.spawn_blocking([app, request = std::move(request),
                      listener = std::make_shared<CallbackListener>(std::move(bound->listener)),
                      routes = std::move(routes), login, limits]() mutable {
    await_auth_callback_task(std::move(app), std::move(request), std::move(*listener),
                             std::move(routes), login, limits);
  });
  // Returned while the task is still waiting: success here means only that the sign-in has
  // started.
  return start_url;
}

void await_auth_callback_task(AuthEnvironment app, AuthorizationRequest request,
                              CallbackListener listener, CallbackRoutes routes, PendingLogin login,
                              CallbackWaitLimits limits) {
  auto outcome = wait_and_complete(app, request, std::move(listener), routes, login, limits);
  if (outcome) {
    (void)reset_sync_status_after_login(*app.database);
    app.emit(kCallbackSuccessEvent, nullptr);
    // Only the callback is copied into the closure, because `app` ends with this function.
    app.spawn([run = app.run_device_sync] { run(); });
  } else {
    app.emit(kCallbackErrorEvent, FreeJson(outcome.error()));
  }
  // Reached after success and failure alike; the handle identifies this sign-in, as a later one
  // has a flag of its own.
  cancel_pending_login(*app.auth, login);
}

}  // namespace nuvari
