/*
 * Builds the updater's settings from the build's endpoint and public key texts, or none when
 * either cannot be used.
 */
#include "application/update_service/updater_settings.h"

#include "support/base64.h"
#include "support/maker_addresses.h"
#include "support/unicode.h"

namespace nuvari {

Result<MinisignPublicKey> decode_updater_public_key(std::string_view setting) {
  Result<std::string> key_file = decode_base64(setting);
  // The base64 error is replaced, so a setting that does not decode is reported as an invalid key.
  if (!key_file) return fail(std::string(kMinisignKeyInvalid));
  return parse_minisign_public_key(*key_file);
}

std::optional<UpdaterSettings> read_updater_settings(std::string_view endpoint,
                                                     std::string_view public_key_setting) {
  if (is_blank(public_key_setting)) return std::nullopt;
  Result<MinisignPublicKey> key = decode_updater_public_key(public_key_setting);
  Result<Url> url = Url::parse(endpoint);
  // Each cause of failure gives the same empty answer; the reason is not passed on.
  if (!key || !url || url->scheme() != "https") return std::nullopt;
  return UpdaterSettings{std::move(*url), *key};
}

std::optional<UpdaterSettings> updater_settings() {
  return read_updater_settings(update_endpoint(), updater_public_key());
}

}  // namespace nuvari
