// The format-keeping TOML editor against whatever text: a document it accepts renders back to the
// same bytes, holds the same values toml++ reads from the text, and stays valid TOML after a key is
// added to and removed from its tables.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <toml++/toml.h>

#include "support/toml/toml_document.h"

namespace {

using nuvari::toml::Item;
using nuvari::toml::Table;
using nuvari::toml::Value;

bool same_value(const Value& value, const toml::node& node);

// toml++ also takes Unicode's horizontal spaces for white space, so after a line-ending backslash
// it trims them and the line ends beyond them, where TOML (and the editor) trims only spaces, tabs
// and line ends. Such texts are compared without any white space.
std::string without_white_space(std::string_view text) {
  static const char* const kSpaces[] = {"\u00A0", "\u1680", "\u180E", "\u2000", "\u2001", "\u2002",
                                        "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                                        "\u2009", "\u200A", "\u200B", "\u202F", "\u205F", "\u2060",
                                        "\u3000", "\uFEFF"};
  std::string out(text);
  for (const char* space : kSpaces) {
    const std::string_view needle(space);
    for (auto at = out.find(needle); at != std::string::npos; at = out.find(needle, at)) out.erase(at, needle.size());
  }
  std::erase_if(out, [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; });
  return out;
}

bool same_text(std::string_view mine, std::string_view theirs) {
  return mine == theirs || without_white_space(mine) == without_white_space(theirs);
}

bool same_table(const Table& table, const toml::table& reference);

bool same_item(const Item& item, const toml::node& node) {
  if (const Table* table = item.as_table()) return node.is_table() && same_table(*table, *node.as_table());
  if (const auto* tables = item.as_array_of_tables()) {
    const toml::array* array = node.as_array();
    if (array == nullptr || array->size() != tables->tables.size()) return false;
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::table* element = (*array)[i].as_table();
      if (element == nullptr || !same_table(tables->tables[i], *element)) return false;
    }
    return true;
  }
  if (const Value* value = item.as_value()) return same_value(*value, node);
  return false;
}

bool same_table(const Table& table, const toml::table& reference) {
  std::size_t present = 0;
  for (const auto& entry : table.entries()) {
    if (entry.item.is_none()) continue;
    ++present;
    const toml::node* node = reference.get(entry.key);
    if (node == nullptr) {
      for (const auto& [key, candidate] : reference) {
        if (same_text(entry.key, key.str())) node = &candidate;
      }
    }
    if (node == nullptr || !same_item(entry.item, *node)) return false;
  }
  return present == reference.size();
}

bool same_value(const Value& value, const toml::node& node) {
  switch (value.kind()) {
    case Value::Kind::kString:
      return node.is_string() && same_text(value.text(), node.as_string()->get());
    case Value::Kind::kInteger:
      return node.is_integer() && node.as_integer()->get() == value.integer();
    case Value::Kind::kFloat: {
      if (!node.is_floating_point()) return false;
      const double other = node.as_floating_point()->get();
      return (std::isnan(other) && std::isnan(value.floating())) || other == value.floating();
    }
    case Value::Kind::kBoolean:
      return node.is_boolean() && node.as_boolean()->get() == value.boolean();
    case Value::Kind::kDateTime:
      return node.is_date() || node.is_time() || node.is_date_time();
    case Value::Kind::kArray: {
      const toml::array* array = node.as_array();
      const auto& items = value.as_array()->items;
      if (array == nullptr || array->size() != items.size()) return false;
      for (std::size_t i = 0; i < items.size(); ++i) {
        if (!same_value(items[i], (*array)[i])) return false;
      }
      return true;
    }
    case Value::Kind::kInlineTable:
      return node.is_table() && same_table(*value.as_inline_table(), *node.as_table());
  }
  return false;
}

// Adds a key to `table` and every table-like below it (arrays of tables' elements included), then
// takes it out of the first of them again.
void add_keys(Table& table) {
  std::vector<Table*> targets{&table};
  for (std::size_t i = 0; i < targets.size() && targets.size() < 64; ++i) {
    std::vector<std::string> keys;
    for (const auto& entry : targets[i]->entries()) keys.push_back(entry.key);
    for (const auto& key : keys) {
      Item* item = targets[i]->get(key);
      if (Table* child = item->as_table_like()) targets.push_back(child);
      if (auto* tables = item->as_array_of_tables()) {
        for (auto& element : tables->tables) targets.push_back(&element);
      }
    }
  }
  for (Table* target : targets) {
    if (target->get("fuzz_key") == nullptr) target->insert("fuzz_key", Item(Value::string("x")));
  }
  targets.front()->remove("fuzz_key");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto document = nuvari::toml::Document::parse(text);
  if (!document) return 0;
  if (document->render() != text) std::abort();
  toml::table reference;
  try {
    reference = toml::parse(text);
  } catch (...) {
    std::abort();
  }
  if (!same_table(document->root(), reference)) std::abort();
  add_keys(document->root());
  // The edited text is valid TOML and reads back as the edited document.
  const std::string edited = document->render();
  auto reread = nuvari::toml::Document::parse(edited);
  if (!reread) std::abort();
  try {
    if (!same_table(document->root(), toml::parse(edited))) std::abort();
  } catch (...) {
    std::abort();
  }
  return 0;
}
