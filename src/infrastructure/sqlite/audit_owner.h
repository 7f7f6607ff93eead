#pragma once

#include <optional>
#include <string>

#include "infrastructure/sqlite/connection.h"
#include "infrastructure/sqlite/database.h"
#include "support/result.h"

namespace nuvari {

// The signed-in user as owner of audit rows: only rows of the person signed in now are uploaded,
// so nothing is ever sent under another user's name.
struct OwnerIdentity {
  std::string issuer;   // the setting `oidcIssuer`, never empty
  std::string subject;  // the setting `authSubject`, never empty
  // `organizationSlug` of the stored organisation profile; may be the empty text.
  std::optional<std::string> organization;

  friend bool operator==(const OwnerIdentity&, const OwnerIdentity&) = default;
};

// Whether two identities own the same rows: issuer and subject equal; the organisation is not
// compared.
inline bool same_owner(const OwnerIdentity& a, const OwnerIdentity& b) {
  return a.issuer == b.issuer && a.subject == b.subject;
}

// The owner for a caller that holds the database lock: none unless `activeProfile` is exactly
// "organization" and both `oidcIssuer` and `authSubject` are stored. A failed read is returned.
Result<std::optional<OwnerIdentity>> current_owner_identity(sqlite::Connection& connection);

// The same under the database lock.
Result<std::optional<OwnerIdentity>> load_owner_identity(DesktopDatabase& database);

}  // namespace nuvari
