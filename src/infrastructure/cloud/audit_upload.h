#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "infrastructure/cloud/cloud_requests.h"
#include "support/json_writer.h"
#include "support/result.h"

namespace nuvari {

// Uploads the current owner's due audit rows in up to 10 batches of 100, 1 s apart, records the
// server's verdict on every row, and answers the run's report {attempted, synced, failed, skipped,
// errorStatus?, errorCode?}. A failed exchange with the server ends the run inside the report; a
// message means that the local storage failed. The run stops, marking nothing in flight, when the
// owner changes or the session is gone. It blocks through the requests and the pauses, so it runs
// where blocking work runs.
Result<FreeJson> upload_audit_logs(CloudRequestContext& app);

// The ids of the batch that a 2xx reply refuses, ascending and without repeats; none when the
// reply has no usable `rejectedIds` array.
std::optional<std::vector<std::int64_t>> parse_rejected_ids(const FreeJson& body,
                                                            const std::vector<std::int64_t>& ids);

// One element of `rejectedIds` as an id of the batch: an integer, or a decimal text of one.
std::optional<std::int64_t> next_rejected_id(const FreeJson& element,
                                             const std::vector<std::int64_t>& ids);

// The error code of a refused batch: the server's `error` text cut to 64 characters, else
// "HTTP_{status}".
std::string audit_error_code(const FreeJson& body, std::uint16_t status);

}  // namespace nuvari
