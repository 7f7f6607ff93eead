/*
 * Finds a response header by name and gives a request its body together with the matching
 * Content-Type. The body setters append their field without looking for an earlier one.
 */
#include "platform/http_client.h"

#include <algorithm>

namespace nuvari {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::string_view> HttpResponseHead::header(std::string_view name) const {
  for (const auto& field : headers) {
    // The view points into this head's own field, so it holds only while the head and its headers
    // stay unchanged.
    if (equals_ignoring_case(field.name, name)) return std::string_view(field.value);
  }
  return std::nullopt;
}

void set_json_body(HttpRequest& request, std::string json) {
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = std::move(json);
}

void set_form_body(HttpRequest& request, const FormPairs& pairs) {
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = form_urlencode_pairs(pairs);
}

}  // namespace nuvari
