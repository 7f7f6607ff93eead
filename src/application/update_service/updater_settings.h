#pragma once

#include <optional>
#include <string_view>

#include "application/update_service/minisign.h"
#include "support/result.h"
#include "support/url.h"

// Where the updater looks for updates and whose signatures it trusts: the build settings (or, in a
// build with test hooks, the test configuration's).
namespace nuvari {

struct UpdaterSettings {
  Url endpoint;
  MinisignPublicKey key;
};

// The public key setting is the base64 of a minisign public key file (comment line, key line).
Result<MinisignPublicKey> decode_updater_public_key(std::string_view setting);

// None when updates are off: a blank key, or a key or endpoint that cannot be used (an endpoint
// must be https).
std::optional<UpdaterSettings> read_updater_settings(std::string_view endpoint,
                                                     std::string_view public_key_setting);

// The settings this build runs with.
std::optional<UpdaterSettings> updater_settings();

}  // namespace nuvari
