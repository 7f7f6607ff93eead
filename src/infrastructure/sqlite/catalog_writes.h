#pragma once

#include <cstdint>
#include <vector>

#include "infrastructure/sqlite/catalog_records.h"
#include "infrastructure/sqlite/database.h"
#include "support/result.h"

namespace nuvari {

// Marks every connection that carries a catalogue id as offered (1) when the list names its id,
// taking the entry's canonical id when it has one, and as withdrawn (0) otherwise. Of repeated
// ids the later entry counts. Answers the number of connections whose values changed.
Result<std::uint64_t> sync_catalog_distribution(
    DesktopDatabase& database, const std::vector<CatalogDistributionEntry>& entries);

// Gives every server linked to a listed catalogue id that item's redaction modes. A server linked
// to several listed items takes, per direction, the strictest of their modes
// (BLOCK > MASK > DETECT_ONLY > OFF). Answers the number of (server, catalogue id) links applied,
// whether or not they changed the server; an empty list touches nothing and answers 0.
Result<std::uint64_t> sync_catalog_redaction_policies(
    DesktopDatabase& database, const std::vector<CatalogRedactionPolicy>& policies);

}  // namespace nuvari
