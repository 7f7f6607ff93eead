#include "application/background_jobs/background_jobs.h"

namespace nuvari {

// The catalogue sync, the token refresh, the audit upload and device sync come with the sign-in and
// device-sync work; until then each job ends as soon as it starts.
void run_startup_pii_sync(Shell&) {}
void run_pii_policy_loop(Shell&) {}
void run_session_refresh_loop(Shell&) {}
void run_audit_sync_loop(Shell&) {}
void run_device_policy_loop(Shell&) {}
void run_resume_recovery(Shell&) {}

}  // namespace nuvari
