#pragma once

#include <cstdint>

#include "infrastructure/cloud/cloud_requests.h"
#include "support/result.h"

namespace nuvari {

inline constexpr std::string_view kCatalogPageLimitExceeded = "カタログのページ数が上限を超えました";

// Reads the organisation's whole catalogue, page by page, checks every item, and only then applies
// it to the MCP servers recorded here: distribution of their connections, then the servers' PII
// redaction policies. Answers the sum of the two counts (a runtime update is due when above 0);
// 0 without a request unless the organisation profile is active. Any failure before the writes
// leaves the database as it was.
Result<std::uint64_t> sync_catalog_pii_policies(CloudRequestContext& app);

}  // namespace nuvari
