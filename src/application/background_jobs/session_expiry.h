#pragma once

#include "application/background_jobs/job_services.h"

namespace nuvari {

// The sign-in can no longer be renewed: unless a notice is already out, tells every window with
// `auth-session-expired`. True when this call sent the notice. It deletes nothing: the session's
// end (end_auth_session) deleted the stored set and its records, and a sign-in since then keeps
// its own.
bool handle_session_expired(const BackgroundJobServices& jobs);

}  // namespace nuvari
