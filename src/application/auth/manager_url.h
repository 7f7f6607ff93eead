#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/machine_policy.h"
#include "support/result.h"

// The shared rules for where a sign-in goes: the manager URL, the organisation code and the HTTPS
// checks of endpoint URLs. Pure functions of their arguments (the machine policy is read by the
// caller with read_policy_registry()).
namespace nuvari {

inline constexpr std::string_view kManagerUrlMissing = "管理サーバーのURLが設定されていません。管理者に確認してください";
inline constexpr std::string_view kManagerUrlInvalid = "管理サーバーのURLが不正です";
inline constexpr std::string_view kManagerUrlNotHttps = "管理サーバーのURLはhttps://で指定してください";

// The policy's manager URL when it is not blank (validated, never replaced by the remembered one),
// else the remembered one (validated), else the "not configured" message.
Result<std::string> resolve_manager_url(const RegistryPolicy& policy, const std::optional<std::string>& remembered);

// Trimmed, parsed, https with a host, without query and fragment and without trailing '/'. User
// name, password, port and path stay.
Result<std::string> validate_manager_url(std::string_view text);

// The one candidate (the policy's code, else the segment after the first "t" segment of the
// manager URL's path, else the remembered code), when it is a valid organisation slug.
std::optional<std::string> resolve_organization_code(const RegistryPolicy& policy, std::string_view manager_url,
                                                     const std::optional<std::string>& remembered);

// 1 to 50 bytes of a-z, 0-9 and '-', neither first nor last a '-'.
bool is_valid_organization_slug(std::string_view text);

// The built-in auth base as a manager URL, or none when it is no valid one.
std::optional<std::string> default_manager_url();

// "{label}が不正です" for text that is no URL, "{label}はHTTPSである必要があります" for another scheme.
Result<void> require_https_url(std::string_view text, std::string_view label);

}  // namespace nuvari
