#include "support/json_writer.h"

namespace nuvari {
namespace {

template <class Json>
std::string dump_compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation can fail once invalid UTF-8 is replaced; a null keeps the caller's line
    // whole.
    return "null";
  }
}

}  // namespace

std::string write_json(const FreeJson& value) { return dump_compact(value); }

std::string write_json(const RecordJson& value) { return dump_compact(value); }

void append_json_string(std::string& out, std::string_view text) {
  out += dump_compact(FreeJson(std::string(text)));
}

RecordJson text_or_null(const std::optional<std::string>& text) { return text ? RecordJson(*text) : RecordJson(nullptr); }

}  // namespace nuvari
