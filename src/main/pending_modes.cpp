/*
 * Answers the AI client self-test with a fixed error, running nothing.
 */
#include "main/pending_modes.h"

namespace nuvari {

Result<FreeJson> run_isolated_ai_client_smoke() {
  return fail("the AI client configuration self-test is not available in this build yet");
}

}  // namespace nuvari
