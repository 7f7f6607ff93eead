// Any bytes as JSON text read into a record of every field kind: no crash, no hang, and a value
// that parses survives the trip through nlohmann::json.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/json_reader.h"

namespace {

struct Inner {
  std::string name;
  std::optional<double> ratio;
};

struct Record {
  std::string text;
  std::optional<bool> flag;
  std::optional<std::int64_t> signed_number;
  std::optional<std::uint64_t> unsigned_number;
  std::vector<Inner> items;
  std::optional<nlohmann::json> free;
  std::optional<nuvari::JsonNode> node;
};

}  // namespace

// Both specialisations stand before the first use of read_json<Record>, because C++ requires an
// explicit specialisation to be declared before a use that would instantiate the primary template.
template <>
struct nuvari::JsonRecord<Inner> {
  static constexpr std::string_view kName = "Inner";
  static constexpr auto kFields = std::make_tuple(json_required("name", &Inner::name), json_optional("ratio", &Inner::ratio));
};

template <>
struct nuvari::JsonRecord<Record> {
  static constexpr std::string_view kName = "Record";
  // The keys "signed" and "unsigned" are C++ keywords and can't name members, hence the longer
  // member names; elements of "items" are read through the Inner record above.
  static constexpr auto kFields = std::make_tuple(
      json_required("text", &Record::text), json_optional("flag", &Record::flag),
      json_optional("signed", &Record::signed_number), json_optional("unsigned", &Record::unsigned_number),
      json_defaulted("items", &Record::items), json_optional("free", &Record::free), json_optional("node", &Record::node));
};

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)nuvari::read_json<Record>(input);
  const auto node = nuvari::parse_json_node(input);
  if (node) {
    (void)nuvari::describe_json_node(*node);
    const auto free = nuvari::to_free_json(*node);
    // The replace handler turns invalid UTF-8 into U+FFFD; the default strict one would throw, and
    // an uncaught exception counts as a crash here.
    const auto text = free.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // Only that the text parses again is checked, not that it gives the same values.
    if (!nuvari::parse_json_node(text)) std::abort();
    (void)nuvari::read_json_value<Record>(free);
  }
  return 0;
}
