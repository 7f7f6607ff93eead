/*
 * Implements the editable TOML tree: building values, finding, inserting and removing keys, and
 * writing values back as text. Source text kept with a value wins over its decoded fields when it
 * is written. Tables hold their entries in a vector searched from the front, so pointers and
 * references into a table may dangle after a later insert or remove on it. The path functions step
 * through header tables and inline tables alike, and a Renderer writes the whole document.
 */
#include "support/toml/toml_document.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "support/toml/toml_render.h"
#include "support/unicode.h"

namespace nuvari::toml {
namespace {

bool is_bare_key_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// Always with a fraction, an exponent or one of TOML's inf and nan, so it reads back as a float.
std::string float_text(double number) {
  // NaN is handled first and written without a sign.
  if (std::isnan(number)) return "nan";
  if (std::isinf(number)) return number > 0 ? "inf" : "-inf";
  char buffer[64];
  // to_chars gives the shortest text that reads back as the same double, which for 1.0 is "1"; the
  // check below turns that into "1.0", while "1e+30" already has its exponent.
  const auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, number);
  std::string text = ec == std::errc() ? std::string(buffer, end) : std::to_string(number);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

}  // namespace

std::string basic_string_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string valid = decode_utf8_lossy(text);
  std::string out = "\"";
  for (char c : valid) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20 || byte == 0x7F) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string key_text(std::string_view key) {
  // all_of is true for an empty range, so the empty key is tested separately and comes out as "".
  // A key such as a.b is quoted, as it would otherwise read back as two dotted keys.
  if (!key.empty() && std::all_of(key.begin(), key.end(), is_bare_key_char)) return std::string(key);
  return basic_string_text(key);
}

// The factories set the kind together with the one field that belongs to it and leave repr_ empty,
// so body() derives the text from that field.
Value Value::string(std::string text) {
  Value value;
  value.kind_ = Kind::kString;
  value.text_ = std::move(text);
  return value;
}

Value Value::integer(std::int64_t number) {
  Value value;
  value.kind_ = Kind::kInteger;
  value.integer_ = number;
  return value;
}

Value Value::floating(double number) {
  Value value;
  value.kind_ = Kind::kFloat;
  value.floating_ = number;
  return value;
}

Value Value::boolean(bool flag) {
  Value value;
  value.kind_ = Kind::kBoolean;
  value.boolean_ = flag;
  return value;
}

Value Value::date_time(std::string text) {
  Value value;
  value.kind_ = Kind::kDateTime;
  value.text_ = std::move(text);
  return value;
}

// The kind and the payload must be set together, since body() dereferences array_ on the strength
// of the kind alone.
Value Value::array(Array items) {
  Value value;
  value.kind_ = Kind::kArray;
  value.array_.emplace(std::move(items));
  return value;
}

Value Value::inline_table(Table table) {
  Value value;
  value.kind_ = Kind::kInlineTable;
  value.table_.emplace(std::move(table));
  return value;
}

// The two stars unwrap the optional and then the Box. The result points into this Value and is
// null for any other kind.
const Array* Value::as_array() const { return array_ ? &**array_ : nullptr; }
Array* Value::as_array() { return array_ ? &**array_ : nullptr; }
const Table* Value::as_inline_table() const { return table_ ? &**table_ : nullptr; }
Table* Value::as_inline_table() { return table_ ? &**table_ : nullptr; }

std::string Value::body() const {
  // This keeps a parsed scalar's own spelling, so an integer written as 0x10 does not turn into
  // 16.
  if (repr_) return *repr_;
  switch (kind_) {
    case Kind::kString:
      return basic_string_text(text_);
    case Kind::kInteger:
      return std::to_string(integer_);
    case Kind::kFloat:
      return float_text(floating_);
    case Kind::kBoolean:
      return boolean_ ? "true" : "false";
    case Kind::kDateTime:
      return text_;
    case Kind::kArray: {
      const Array& array = **array_;
      std::string out = "[";
      // Only commas are added between items; spaces and comments come from each item's decor, so
      // new items without any render as [1,2].
      for (std::size_t i = 0; i < array.items.size(); ++i) {
        if (i > 0) out += ',';
        out += array.items[i].render();
      }
      // The comma is left out of an empty array, because [,] is not valid TOML.
      if (array.trailing_comma && !array.items.empty()) out += ',';
      out += array.trailing;
      out += ']';
      return out;
    }
    case Kind::kInlineTable:
      return inline_table_text(**table_);
  }
  return {};
}

std::string Value::render() const {
  return decor_.prefix.value_or("") + body() + decor_.suffix.value_or("");
}

// Defined here because Box needs the complete type, and Table and ArrayOfTables are only declared
// where Item is defined.
Item::Item(Table table) : content_(Box<Table>(std::move(table))) {}
Item::Item(ArrayOfTables tables) : content_(Box<ArrayOfTables>(std::move(tables))) {}

Table* Item::as_table() {
  auto* table = std::get_if<Box<Table>>(&content_);
  return table ? &**table : nullptr;
}
const Table* Item::as_table() const {
  const auto* table = std::get_if<Box<Table>>(&content_);
  return table ? &**table : nullptr;
}
ArrayOfTables* Item::as_array_of_tables() {
  auto* tables = std::get_if<Box<ArrayOfTables>>(&content_);
  return tables ? &**tables : nullptr;
}
const ArrayOfTables* Item::as_array_of_tables() const {
  const auto* tables = std::get_if<Box<ArrayOfTables>>(&content_);
  return tables ? &**tables : nullptr;
}
// An array of tables gives null, so path walks stop there instead of picking one of its elements.
Table* Item::as_table_like() {
  if (auto* table = as_table()) return table;
  auto* value = as_value();
  return value ? value->as_inline_table() : nullptr;
}
const Table* Item::as_table_like() const {
  if (const auto* table = as_table()) return table;
  const auto* value = as_value();
  return value ? value->as_inline_table() : nullptr;
}

Table Table::implicit_table() {
  Table table;
  table.implicit_ = true;
  return table;
}

Table Table::inline_table() {
  Table table;
  table.inline_ = true;
  return table;
}

Table::Entry* Table::find(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.key == key; });
  return it == entries_.end() ? nullptr : &*it;
}

const Table::Entry* Table::find(std::string_view key) const {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.key == key; });
  return it == entries_.end() ? nullptr : &*it;
}

const Item* Table::get(std::string_view key) const {
  const Entry* entry = find(key);
  return entry ? &entry->item : nullptr;
}

Item* Table::get(std::string_view key) {
  Entry* entry = find(key);
  return entry ? &entry->item : nullptr;
}

Item& Table::insert(std::string_view key, Item item) {
  Entry* entry = find(key);
  if (entry != nullptr && entry->item.as_value() != nullptr && item.as_value() != nullptr) {
    // The decor lives inside the value about to be overwritten, so it is copied out first. The
    // entry's key spelling, line prefix, line end and position are left untouched, which keeps the
    // new value on the old line.
    const Decor kept = entry->item.as_value()->decor();
    entry->item = std::move(item);
    entry->item.as_value()->decor() = kept;
    return entry->item;
  }
  if (entry == nullptr) {
    entries_.push_back(Entry{std::string(key), Item(), std::nullopt, {}, std::nullopt, std::nullopt});
    // Taken after the push_back, which may have moved the entries.
    entry = &entries_.back();
  } else {
    // Something of another kind takes the key: it is written as a new line.
    *entry = Entry{entry->key, Item(), std::nullopt, {}, std::nullopt, std::nullopt};
  }
  entry->item = std::move(item);
  // Replaces whatever decor the value brought with a single space before it and nothing after it.
  if (auto* value = entry->item.as_value()) value->decor() = Decor{" ", ""};
  return entry->item;
}

bool Table::remove(std::string_view key) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& entry) { return entry.key == key; });
  if (it == entries_.end()) return false;
  // The entry's line prefix goes with it, so the comments directly above a removed key's line
  // disappear too.
  entries_.erase(it);
  return true;
}

const Item* find_path(const Table& root, const std::vector<std::string>& keys) {
  const Table* table = &root;
  // Written as i + 1 < size because size() - 1 would wrap around for an empty list. For the keys
  // a, b the loop enters a, and the return looks up b.
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    const Item* item = table->get(keys[i]);
    table = item ? item->as_table_like() : nullptr;
    if (table == nullptr) return nullptr;
  }
  return keys.empty() ? nullptr : table->get(keys.back());
}

bool remove_path(Table& root, const std::vector<std::string>& keys) {
  if (keys.empty()) return false;
  // walked[i] is the table reached through keys[i - 1], with the root at index 0.
  std::vector<Table*> walked{&root};
  for (std::size_t i = 0; i + 1 < keys.size(); ++i) {
    Item* item = walked.back()->get(keys[i]);
    Table* next = item ? item->as_table_like() : nullptr;
    if (next == nullptr) return false;
    walked.push_back(next);
  }
  if (!walked.back()->remove(keys.back())) return false;
  // For the keys a, b, c, removing c may leave b empty, so b is removed from a, and then a from
  // the root if it is empty too. The first table that still has keys ends the climb, and i > 0
  // spares the root. Each removal destroys walked[i], which is not used again because i only
  // falls.
  for (std::size_t i = walked.size() - 1; i > 0 && walked[i]->is_empty(); --i) {
    walked[i - 1]->remove(keys[i - 1]);
  }
  return true;
}

std::string Document::render() const { return Renderer(*this).render(); }

}  // namespace nuvari::toml
