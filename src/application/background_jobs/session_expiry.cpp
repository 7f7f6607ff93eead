#include "application/background_jobs/session_expiry.h"

#include <string>

#include "application/auth/access_tokens.h"
#include "infrastructure/cloud/cloud_requests.h"

namespace nuvari {

bool handle_session_expired(const BackgroundJobServices& jobs) {
  // Concurrent failures (a loop run and a recovery pass) must not notify twice; a later successful
  // request clears the flag again.
  if (jobs.auth->session_expired_notified.exchange(true)) return false;
  jobs.emit(kSessionExpiredEvent, FreeJson(std::string(kSessionExpiredNotice)));
  return true;
}

}  // namespace nuvari
