#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "application/auth/auth_environment.h"
#include "support/json_writer.h"
#include "support/result.h"

// The page's two questions about the account: is anybody signed in, and who.
namespace nuvari {

struct UserProfile {
  std::optional<std::string> name;
  std::optional<std::string> email;
  std::optional<std::string> preferred_username;
  std::optional<std::string> subject;
};

// True with a usable token (renewed when due), false when the session is gone; other failures
// are the command's error.
Result<bool> auth_is_authenticated(AuthEnvironment& app);

// The profile from the stored ID token's claims, completed from the provider's userinfo endpoint
// only when they lack the subject or every name. Trouble with that endpoint never fails it.
Result<UserProfile> auth_get_profile(AuthEnvironment& app);

// False exactly when `sub` and at least one of `name`, `email`, `preferred_username` are present
// (strings with a character that is not white space).
bool profile_claims_incomplete(const FreeJson& claims);

// The userinfo reply as an object, or nothing on any failure.
std::optional<FreeJson> fetch_userinfo_claims(AuthEnvironment& app, std::string_view endpoint,
                                              std::string_view access_token);

// Fills the four profile claims that are missing from `claims` with the userinfo's present ones.
void merge_userinfo_claims(FreeJson& claims, const FreeJson& userinfo);

std::optional<std::string> non_empty_claim(const FreeJson& claims, std::string_view name);

// {"name","email","preferredUsername","subject"}, every key, null for no value.
RecordJson serialize_user_profile(const UserProfile& profile);

}  // namespace nuvari
