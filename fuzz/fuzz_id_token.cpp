// Any bytes as an ID token, optionally preceded by a keys document and a line feed: validation must
// not crash, hang or read out of bounds, whatever the token and the keys.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "application/oidc_validation/oidc_validation.h"

namespace {

// The public half of a key made for the fuzz corpus; the seed token in corpus/fuzz_id_token/ was
// signed with its private half, which was then thrown away.
const nuvari::Jwk kFuzzKey{"RSA", "fuzz", "RS256", "sig",
                           "mZ4iRxZtUVPN4qC_9dqcRUrBjSxT0J6OK16Bczs_h1Z4bzyvqwN0jZ-lUHyKZBIpkQipAWZbgA18hCYM5TT6UTRG0-LmvVDHXv-styN-lk5qZ_dFMPeIyoRtHVwkUFW4XK4DNRnHl-yXE2w2Q_ZwWIInVbBTI5wElMO242v4lqlmXPGXV3n0ydbdfv3RU2kTKHQ7MfxDbwPkRJiaobyb8VZT6zACJ229f3EC5jgyZ2BXMMTTyuT5UbuDAN5gufYhdXBwWkgrMN7RihifPH_Kk5iy941Lx1f34ldRrzCr3uz8RJY2BLQ4634zSjYtJ9UPvVxVAQ1SnYgjPw95XGL5aQ",
                           "AQAB"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<nuvari::Jwk> keys{kFuzzKey};
  if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
    if (auto jwks = nuvari::read_jwks(input.substr(0, newline))) keys = std::move(jwks->keys);
    input.remove_prefix(newline + 1);
  }
  (void)nuvari::decode_jwt_segment(input);
  (void)nuvari::validate_id_token(input, keys, "https://login.nuvari.test/realms/tenant-acme", "nuvari-desktop", "n",
                                  1'800'000'000);
  return 0;
}
