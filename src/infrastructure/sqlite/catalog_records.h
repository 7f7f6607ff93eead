#pragma once

#include <optional>
#include <string>

// The records the catalogue writes (catalog_writes.h) take, apart from the writes, so that the
// catalogue's page checks that yield them need not link the database.
namespace nuvari {

// One catalogue item as far as distribution goes: its id and, when it has one, its canonical id.
struct CatalogDistributionEntry {
  std::string catalog_id;
  std::optional<std::string> canonical_catalog_id;
};

// One catalogue item's PII redaction modes ("OFF", "MASK", "BLOCK" or "DETECT_ONLY").
struct CatalogRedactionPolicy {
  std::string catalog_id;
  std::string request;
  std::string response;
};

}  // namespace nuvari
