/*
 * Computes token expiry times and prepares the POST that a token endpoint receives.
 */
#include "application/auth/oidc_wire.h"

#include <algorithm>
#include <chrono>

#include "support/saturating_add.h"

namespace nuvari {

std::int64_t token_expiry_after(std::int64_t now, std::int64_t expires_in) {
  using std::chrono::system_clock;
  // These bounds are the system clock's range in whole seconds, about ±9223372036 when it counts
  // 64-bit nanoseconds.
  constexpr auto kLatest =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count();
  constexpr auto kEarliest =
      std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count();
  // The sum saturates before the clamp, which could not repair a signed overflow.
  return std::clamp(saturating_add(now, expires_in), kEarliest, kLatest);
}

HttpRequest token_endpoint_post(std::string url, const FormPairs& form) {
  HttpRequest request;
  request.method = "POST";
  request.url = std::move(url);
  request.timeout = std::chrono::seconds(10);
  request.follow_redirects = false;
  set_form_body(request, form);
  return request;
}

}  // namespace nuvari
