/*
 * Fixed texts that the jobs pass to the `log` service as string views over literals, so they stay
 * valid for the whole process; the level and any error or report are supplied at the call.
 */
#pragma once

#include <string_view>

// The app.log messages of the background jobs and the recovery pass.
namespace nuvari::job_log {

// The startup and periodic syncs share one routine, so only the pair of texts passed in tells
// their failures apart.
inline constexpr std::string_view kStartupPiiSyncFailed =
    "Startup PII policy synchronization failed";
inline constexpr std::string_view kUpdateAfterStartupPiiSyncFailed =
    "MCP runtime restart after startup PII policy sync failed";
inline constexpr std::string_view kPiiSyncFailed = "PII policy synchronization failed";
inline constexpr std::string_view kUpdateAfterPiiSyncFailed =
    "MCP runtime restart after PII policy sync failed";
inline constexpr std::string_view kSessionRefreshed = "OIDC session refreshed";
// Written by both the refresh loop and the recovery pass, where it does not count as a failed
// step.
inline constexpr std::string_view kUpdateAfterSessionRefreshFailed =
    "MCP runtime update after OIDC refresh failed";
inline constexpr std::string_view kSessionExpired = "OIDC session expired";
// For renewal errors other than a required sign-in; the loop tries again 60 seconds after the run.
inline constexpr std::string_view kSessionRefreshDeferred = "OIDC session refresh deferred";
inline constexpr std::string_view kUpdateAfterOAuthRefreshFailed =
    "MCP runtime update after OAuth refresh failed";
inline constexpr std::string_view kOAuthRefreshFailed = "MCP OAuth background refresh failed";
inline constexpr std::string_view kAuditSyncFailed = "Audit log synchronization failed";
inline constexpr std::string_view kAuditSynced = "Audit logs synchronized";
// Needs "synced" at 0 and "failed" above 0: 0 and 3 give this line, 2 and 3 give kAuditSynced, 0
// and 0 give none.
inline constexpr std::string_view kAuditSyncIncomplete =
    "Audit log synchronization did not complete";
inline constexpr std::string_view kDeviceSyncFailed = "Device policy synchronization failed";
// Also written when steps failed, then at "warn" with a "failures" list instead of "info".
inline constexpr std::string_view kResumeRecoveryCompleted = "Resume recovery completed";

}  // namespace nuvari::job_log
