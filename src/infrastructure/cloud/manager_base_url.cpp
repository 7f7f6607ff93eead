/*
 * Reduces a manager URL to its base: trailing slashes go first, then a closing t/{code} pair, then
 * any slash the shortened URL ends in.
 */
#include "infrastructure/cloud/manager_base_url.h"

#include "support/url.h"

namespace nuvari {
namespace {

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

std::string manager_base_url(std::string_view manager_url) {
  std::string trimmed = without_trailing_slashes(manager_url);
  auto url = Url::parse(trimmed);
  if (!url || url->has_opaque_path()) return trimmed;
  const auto& segments = url->path_segments();
  const auto count = segments.size();
  // For /base/t/abc the count is 3, segments[1] matches and one segment stays.
  if (count < 2 || segments[count - 2] != "t" || segments[count - 1].empty()) return trimmed;
  url->truncate_path(count - 2);
  return without_trailing_slashes(url->href());
}

}  // namespace nuvari
