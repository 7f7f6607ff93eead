/*
 * Copies the manager's catalogue into the local database for the organization profile. All pages
 * are gathered in memory and the policies derived from them before the first write, so a failed
 * request or an invalid item leaves the stored data as it was.
 */
#include "infrastructure/cloud/catalog_sync.h"

#include "infrastructure/cloud/catalog_items.h"
#include "infrastructure/sqlite/catalog_writes.h"
#include "infrastructure/sqlite/settings.h"
#include "support/form_encoding.h"

namespace nuvari {
namespace {

constexpr int kCatalogPageLimit = 50;
constexpr std::string_view kCatalogPath = "/api/desktop/v1/catalogs?limit=200";

// Every page in order, checked; nothing is written while they are read.
Result<std::vector<FreeJson>> read_whole_catalog(CloudRequestContext& app) {
  std::vector<FreeJson> items;
  std::optional<std::string> cursor;
  for (int pages = 0;; ++pages) {
    // Tested before the request, so 50 pages are read and a fifty-first is refused; this also ends
    // a chain of cursors that never stops.
    if (pages == kCatalogPageLimit) return fail(std::string(kCatalogPageLimitExceeded));
    std::string path(kCatalogPath);
    // The cursor is the server's text and may hold characters such as "&" that would otherwise
    // split the query.
    if (cursor) path += "&cursor=" + percent_encode(*cursor);
    auto reply = send_manager_request(app, "GET", path, std::nullopt);
    if (!reply) return fail(reply.error());
    if (reply->status < 200 || reply->status > 299) {
      return fail(reply_error_message(*reply, kManagerRequestFailed));
    }
    auto page = read_catalog_page(reply->body);
    if (!page) return fail(page.error());
    for (auto& item : page->items) items.push_back(std::move(item));
    if (!page->next_cursor) return items;
    cursor = std::move(page->next_cursor);
  }
}

}  // namespace

Result<std::uint64_t> sync_catalog_pii_policies(CloudRequestContext& app) {
  auto profile = get_setting(app.database(), "activeProfile");
  if (!profile) return fail(profile.error());
  // Any other profile succeeds with 0, without a request.
  if (*profile != "organization") return 0;

  auto items = read_whole_catalog(app);
  if (!items) return fail(items.error());
  // Must stay ahead of the writes: an item without an id fails here, while the distribution
  // entries would let it through.
  auto policies = collect_catalog_redaction_policies(*items);
  if (!policies) return fail(policies.error());
  auto distributed =
      sync_catalog_distribution(app.database(), collect_catalog_canonical_ids(*items));
  if (!distributed) return fail(distributed.error());
  auto redacted = sync_catalog_redaction_policies(app.database(), *policies);
  if (!redacted) return fail(redacted.error());
  return *distributed + *redacted;
}

}  // namespace nuvari
