#pragma once

#include "application/background_jobs/job_services.h"

namespace nuvari {

// The sign-in can no longer be renewed: forgets the stored token marker and, unless a notice is
// already out, tells every window with `auth-session-expired`. True when this call sent the notice.
bool handle_session_expired(const BackgroundJobServices& jobs);

}  // namespace nuvari
