// The JSONC splice against whatever text: blanking keeps every offset, and a text it accepts comes
// back as valid JSONC whose member holds the new value and whose other members are unchanged.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "application/ai_client/jsonc.h"
#include "support/json_node.h"
#include "support/unicode.h"

namespace {

std::optional<nlohmann::json> read_object(std::string_view text) {
  auto node = nuvari::parse_json_node(nuvari::strip_jsonc(text));
  if (!node || node->kind() != nuvari::JsonNode::Kind::kObject) return std::nullopt;
  return nuvari::to_free_json(*node);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // "key\0text" names the member (keys are the clients' own, always UTF-8); without a NUL the
  // member is Zed's.
  std::string key = "context_servers";
  if (const auto nul = input.find('\0'); nul != std::string_view::npos && nul < 32) {
    if (nuvari::is_valid_utf8(input.substr(0, nul))) key = std::string(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  const std::string stripped = nuvari::strip_jsonc(input);
  if (stripped.size() != input.size()) std::abort();
  if (nuvari::is_valid_utf8(input) && !nuvari::is_valid_utf8(stripped)) std::abort();

  static const nlohmann::json kValue = {{"s", {{"command", "c"}, {"args", {"a"}}}}};
  const auto spliced = nuvari::splice_jsonc_member(input, key, kValue);
  if (!spliced) return 0;
  const auto before = read_object(input);
  const auto after = read_object(*spliced);
  if (!before || !after) std::abort();
  if (!after->contains(key) || (*after)[key] != kValue) std::abort();
  auto others_before = *before;
  auto others_after = *after;
  others_before.erase(key);
  others_after.erase(key);
  if (others_before != others_after) std::abort();
  return 0;
}
