#pragma once

#include <string>
#include <string_view>

#include "application/device_key/device_key.h"
#include "support/result.h"

namespace nuvari {

// A DPoP proof (RFC 9449) for one request, sent in the `DPoP` header: a compact JWS signed with
// ES256 by the device key. The header holds `alg`, the public key as `jwk` and `typ`; the payload
// `ath` (hash of the access token), `htm` (the method, upper-cased), `htu` (the URL without query
// and fragment), `iat` (now, whole seconds) and a fresh `jti`. Each call gives a new proof.
// Failures: "URL が不正です" when the URL does not parse, "端末の証明に署名できませんでした".
Result<std::string> build_dpop_proof(const DeviceKeyPair& key, std::string_view method,
                                     std::string_view url, std::string_view access_token);

}  // namespace nuvari
