// Any bytes as a URL: parsing must not crash, and a parsed URL's text must parse to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "support/form_encoding.h"
#include "support/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto url = nuvari::Url::parse(input);
  if (url) {
    const std::string href = url->href();
    const auto again = nuvari::Url::parse(href);
    if (!again || again->href() != href) std::abort();
    (void)url->origin();
    url->clear_query();
    url->truncate_path(url->path_segments().size() / 2);
    (void)url->href();
  }
  const auto pairs = nuvari::parse_form_urlencoded(input);
  if (nuvari::parse_form_urlencoded(nuvari::form_urlencode_pairs(pairs)) != pairs) std::abort();
  if (nuvari::percent_decode(nuvari::percent_encode(input)) != input) std::abort();
  return 0;
}
