#pragma once

#include "platform/shell.h"

// The agent's long-lived background jobs, each started once by the setup step as a task of its
// own, and the recovery pass after the system resumes.
namespace nuvari {

void run_startup_pii_sync(Shell& shell);
void run_pii_policy_loop(Shell& shell);
void run_session_refresh_loop(Shell& shell);
void run_audit_sync_loop(Shell& shell);
void run_device_policy_loop(Shell& shell);
void run_resume_recovery(Shell& shell);

}  // namespace nuvari
