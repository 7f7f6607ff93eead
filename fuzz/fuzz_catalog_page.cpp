// Any bytes as the body of a catalogue page, read as the catalogue sync reads it: no crash, no
// hang; every item that passes is stable under a second reading and yields the records that the
// database writes take.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "infrastructure/cloud/catalog_items.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto body = nlohmann::json::parse(text, nullptr, false);
  if (body.is_discarded()) return 0;
  auto page = nuvari::read_catalog_page(body);
  if (!page) return 0;
  for (const auto& item : page->items) {
    auto again = nuvari::parse_catalog_item(item, "manager");
    if (!again || *again != item) std::abort();
  }
  if (!nuvari::collect_catalog_redaction_policies(page->items)) std::abort();
  if (nuvari::collect_catalog_canonical_ids(page->items).size() != page->items.size()) std::abort();
  return 0;
}
