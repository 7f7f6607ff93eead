#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace nuvari {

// The machine-wide policy an administrator sets for the agent. Values are taken as stored: not
// trimmed, not checked.
struct RegistryPolicy {
  std::optional<std::string> manager_url;
  std::optional<std::string> organization_code;
};

// Reads the machine policy afresh (never cached); never fails: a missing or unusable source gives
// no values. On Linux the source is the JSON file /etc/nuvari/desktop-policy.json, under the test
// configuration's system root in builds with test hooks.
RegistryPolicy read_policy_registry();

// The policy file at `path`: a JSON object whose string members `managerUrl` and
// `organizationCode` are the values (any other type counts as absent). The file counts only when it
// is a regular file owned by root that neither its group nor others may write; anything else (and
// a file that is no JSON object, or larger than 64 KiB) gives no values.
RegistryPolicy read_policy_file(const std::filesystem::path& path);

}  // namespace nuvari
